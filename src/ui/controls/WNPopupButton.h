// The speaker pop-up: a combo box drawn with the application's images (the
// background stretched over the whole button, the double triangle at its
// right) and the current item's text in white, cut at its end. Items are
// plain text. GUI thread only.
#pragma once

#include <QComboBox>
#include <QRectF>

class WNPopupButton : public QComboBox {
    Q_OBJECT
  public:
    explicit WNPopupButton(QWidget* parent = nullptr);

    // Appends an item that cannot be chosen (the "Speakers:" heading).
    void addDisabledItem(const QString& text);

    // Where the triangle is drawn, and the text's rectangle.
    QRectF triangleRect() const;
    QRectF textRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
