// The start page's busy indicator: twelve spokes turning on a timer of the
// GUI thread. GUI thread only.
#pragma once

#include <QTimer>
#include <QWidget>

class WNSpinner : public QWidget {
    Q_OBJECT
  public:
    explicit WNSpinner(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }
    // The spoke drawn brightest (advances by one per tick).
    int step() const { return step_; }

    QSize sizeHint() const override { return {32, 32}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QTimer timer_;
    int step_ = 0;
};
