// A horizontal slider over a double value, drawn with the application's
// images: a three-part track, the filled part up to the knob's centre and
// the knob (another image while it is dragged). The volume slider reports
// while the knob is dragged; WNProgressSlider (other images) reports on
// release. GUI thread only; owned by its Qt parent.
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QStringList>
#include <QWidget>

class WNVolumeSlider : public QWidget {
    Q_OBJECT
  public:
    explicit WNVolumeSlider(QWidget* parent = nullptr);

    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }
    double value() const { return value_; }
    // A maximum below the minimum is taken as the minimum; the value is
    // clamped into the new range.
    void setRange(double minimum, double maximum);
    // Clamped into the range; a value that is not finite is ignored. Sends
    // no action.
    void setValue(double value);

    Qt::Orientation orientation() const { return orientation_; }
    // Only the wheel's length depends on it (the slider is drawn across).
    void setOrientation(Qt::Orientation orientation) { orientation_ = orientation; }

    int trackHeight() const { return trackHeight_; }
    void setTrackHeight(int height);

    // True while the user drags the knob.
    bool isPressed() const { return pressed_; }

    // Geometry in widget coordinates: the track T, the knob's travel K (T
    // narrowed by half the knob at each end), the knob image's rectangle
    // and the width of the filled part (0 when nothing is filled).
    QRectF trackRect() const;
    QRectF knobTravelRect() const;
    QRectF knobRect() const;
    double filledWidth() const;

    QSize sizeHint() const override { return {120, 17}; }

  public slots:
    void setSliderToMinimum();
    void setSliderToMaximum();
    void minimumAction() { setSliderToMinimum(); }
    void maximumAction() { setSliderToMaximum(); }

  signals:
    void valueChanged(double value);
    // The user changed the value (the design's target and action).
    void action();

  protected:
    // Track left, middle, right; filled left, middle, right; knob pressed,
    // knob normal.
    virtual QStringList imageNames() const;
    // Whether a drag reports every move or only the release.
    virtual bool reportsWhileDragging() const { return true; }

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void loadImages() const;
    double fraction() const;
    void setValueFromX(double x);
    // Sets the value and, when it is the user's, sends the action.
    void changeValue(double value, bool sendAction);

    double minimum_ = 0.0;
    double maximum_ = 1.0;
    double value_ = 0.0;
    Qt::Orientation orientation_ = Qt::Horizontal;
    int trackHeight_ = 0;
    bool pressed_ = false;
    bool changedWhileDragging_ = false;
    mutable bool imagesLoaded_ = false;
    mutable QPixmap images_[8];
};
