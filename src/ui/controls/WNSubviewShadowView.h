// A container that lets each of its visible child widgets cast a soft
// black shadow (blur 3, one point below), drawn before the children paint.
// GUI thread only.
#pragma once

#include <QColor>
#include <QPointF>
#include <QWidget>

class WNSubviewShadowView : public QWidget {
    Q_OBJECT
  public:
    explicit WNSubviewShadowView(QWidget* parent = nullptr);

    QColor shadowColour() const { return colour_; }
    double shadowBlur() const { return blur_; }
    QPointF shadowOffset() const { return offset_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor colour_ = Qt::black;
    double blur_ = 3.0;
    QPointF offset_{0.0, 1.0};
};
