// A button drawn with two of the application's images: its normal image,
// and its pressed image while it is held down. Takes no keyboard focus (the
// space bar belongs to the window). GUI thread only.
#pragma once

#include <QAbstractButton>

class WNImageButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit WNImageButton(QWidget* parent = nullptr);

    // Image names; the pressed one may be empty (the normal image then).
    void setImages(const QString& normal, const QString& pressed);
    QString imageName() const { return normal_; }
    // The image shown now.
    QString shownImageName() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString normal_;
    QString pressed_;
};
