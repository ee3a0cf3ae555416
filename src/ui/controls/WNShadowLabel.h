// One line of text with a one-point shadow, cut with "…" at the end, the
// start or the middle when it does not fit. The text is always plain (a
// name from a peer never renders as markup). GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

class WNShadowLabel : public QWidget {
    Q_OBJECT
  public:
    explicit WNShadowLabel(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void setTextColour(const QColor& colour);
    void setShadowColour(const QColor& colour);
    void setAlignment(Qt::Alignment alignment);
    void setElideMode(Qt::TextElideMode mode);
    void setPixelSize(int pixels, bool bold = false);

    // The text as drawn in the current width.
    QString shownText() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QColor colour_ = Qt::white;
    QColor shadow_ = QColor(0, 0, 0, 200);
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    Qt::TextElideMode elide_ = Qt::ElideRight;
};
