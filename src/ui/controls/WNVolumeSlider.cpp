/*
 * Runs a slider whose value changes all pass through changeValue, which clamps, stores and
 * signals. Mouse positions are turned into values by setValueFromX, using the same travel
 * rectangle that places the knob, so drawing and hit testing agree. Images load on first use, and
 * the geometry depends on their sizes. A drag sends its action either at each change or once on
 * release, as reportsWhileDragging decides.
 */
#include "ui/controls/WNVolumeSlider.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "ui/WNImages.h"
#include "ui/controls/WNThreePartImage.h"

namespace {
// Indexes into images_; the order must match the list imageNames returns, in subclasses too.
enum {
    kTrackLeft,
    kTrackMiddle,
    kTrackRight,
    kFillLeft,
    kFillMiddle,
    kFillRight,
    kKnobPressed,
    kKnobNormal
};
}

WNVolumeSlider::WNVolumeSlider(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QStringList WNVolumeSlider::imageNames() const {
    return {"Volume-Background-left.png",   "Volume-Background-middle.png",
            "Volume-Background-right.png",  "Volume-LoadingBar-left.png",
            "Volume-LoadingBar-middle.png", "Volume-LoadingBar-right.png",
            "Volume-Slider-pressed.png",    "Volume-Slider.png"};
}

// Loads on first need rather than in the constructor, where the virtual imageNames would not yet
// reach a subclass's override. A shorter list leaves the remaining pixmaps null.
void WNVolumeSlider::loadImages() const {
    if (imagesLoaded_) return;
    QStringList names = imageNames();
    for (int i = 0; i < 8 && i < names.size(); ++i) images_[i] = WNImages::named(names[i]);
    imagesLoaded_ = true;
}

void WNVolumeSlider::setRange(double minimum, double maximum) {
    if (!std::isfinite(minimum) || !std::isfinite(maximum)) return;
    minimum_ = minimum;
    maximum_ = std::max(minimum, maximum);
    // Clamps the current value again: with 0.8 held, a new range of 0 to 0.5 gives 0.5 and emits
    // valueChanged. The update below is still needed, since the knob moves even when the value
    // stays.
    changeValue(value_, false);
    update();
}

void WNVolumeSlider::setValue(double value) { changeValue(value, false); }

void WNVolumeSlider::changeValue(double value, bool sendAction) {
    if (!std::isfinite(value)) return;
    // Kept in single precision, as the value a slider holds.
    double clamped = static_cast<float>(std::clamp(value, minimum_, maximum_));
    // value_ already holds the rounded number, so setting 0.1 twice signals only once.
    bool changed = clamped != value_;
    value_ = clamped;
    if (changed) {
        update();
        emit valueChanged(value_);
    }
    // Sent even when the value did not change, and after valueChanged when it did.
    if (sendAction) emit action();
}

void WNVolumeSlider::setTrackHeight(int height) {
    trackHeight_ = height;
    update();
}

void WNVolumeSlider::setSliderToMinimum() { changeValue(minimum_, true); }
void WNVolumeSlider::setSliderToMaximum() { changeValue(maximum_, true); }

double WNVolumeSlider::fraction() const {
    double range = maximum_ - minimum_;
    // An empty range (a song whose duration is not known yet) puts the knob
    // at the start.
    return range > 0 ? (value_ - minimum_) / range : 0.0;
}

QRectF WNVolumeSlider::trackRect() const {
    loadImages();
    QRectF r = rect();
    // Only whether trackHeight_ is zero matters here; the height itself comes from the image.
    double h = images_[kTrackMiddle].height() + (trackHeight_ != 0 ? 1 : 0);
    double y = r.y() + std::round((r.height() - h) * 0.5f);
    return QRectF(r.x() + 4, y, std::max(0.0, r.width() - 8), h);
}

// The knob's centre stays inside this rectangle, so its edges stop at the track's ends. At width
// 120 with a knob 16 wide, the track runs from 4 to 116 and the travel from 12 to 108.
QRectF WNVolumeSlider::knobTravelRect() const {
    loadImages();
    QRectF t = trackRect();
    double half = images_[kKnobNormal].width() / 2.0;
    return QRectF(t.x() + half, t.y(), std::max(0.0, t.width() - 2 * half), t.height());
}

QRectF WNVolumeSlider::knobRect() const {
    if (!isEnabled()) return {};
    loadImages();
    const QPixmap& knob = images_[pressed_ ? kKnobPressed : kKnobNormal];
    QRectF k = knobTravelRect();
    double centre = k.x() + fraction() * k.width();
    double x = std::round(centre - knob.width() / 2.0);
    double y = std::round((height() - knob.height()) * 0.5f);
    return QRectF(x, y, knob.width(), knob.height());
}

double WNVolumeSlider::filledWidth() const {
    if (!isEnabled() || maximum_ - minimum_ <= 0 || value_ - minimum_ <= 0) return 0.0;
    QRectF k = knobTravelRect();
    // Adds the half knob before the travel: in the example of 120, half way gives 48 + 8 = 56,
    // which from x 4 ends at 60, the knob's centre.
    return fraction() * k.width() + (k.x() - trackRect().x());
}

void WNVolumeSlider::paintEvent(QPaintEvent*) {
    loadImages();
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QRectF t = trackRect();
    if (!isEnabled()) {
        WNThreePartImage::draw(p, t, images_[kTrackLeft], images_[kTrackMiddle],
                               images_[kTrackRight], 0.5);
        return;
    }
    WNThreePartImage::draw(p, t, images_[kTrackLeft], images_[kTrackMiddle], images_[kTrackRight]);
    double fill = filledWidth();
    if (fill > 0) {
        WNThreePartImage::draw(p, QRectF(t.x(), t.y(), fill, t.height()), images_[kFillLeft],
                               images_[kFillMiddle], images_[kFillRight]);
    }
    QRectF knob = knobRect();
    p.drawPixmap(knob.topLeft(), images_[pressed_ ? kKnobPressed : kKnobNormal]);
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(knob.adjusted(-1.5, -1.5, 1.5, 1.5), 3, 3);
    }
}

void WNVolumeSlider::setValueFromX(double x) {
    QRectF k = knobTravelRect();
    if (k.width() <= 0) return;
    double f = std::clamp((x - k.x()) / k.width(), 0.0, 1.0);
    bool report = reportsWhileDragging();
    // changeValue returns nothing, so the old value is kept to see whether clamping or rounding
    // left it as it was.
    double before = value_;
    changeValue(minimum_ + f * (maximum_ - minimum_), false);
    if (value_ != before) {
        if (report) {
            emit action();
        } else {
            changedWhileDragging_ = true;
        }
    }
}

void WNVolumeSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || maximum_ - minimum_ <= 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Set before knobRect is asked, so the hit test uses the pressed image's size.
    pressed_ = true;
    changedWhileDragging_ = false;
    // A press beside the knob moves it there first.
    if (!knobRect().contains(event->position())) setValueFromX(event->position().x());
    update();
}

void WNVolumeSlider::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_) setValueFromX(event->position().x());
}

void WNVolumeSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressed_) return;
    setValueFromX(event->position().x());
    pressed_ = false;
    // Set only when moves are not reported, so no change is reported twice. pressed_ is already
    // false when the action goes out.
    if (changedWhileDragging_) emit action();
    changedWhileDragging_ = false;
    update();
}

void WNVolumeSlider::wheelEvent(QWheelEvent* event) {
    double range = maximum_ - minimum_;
    double length = orientation_ == Qt::Vertical ? height() : width();
    if (range <= 0 || length <= 0) {
        event->ignore();
        return;
    }
    double dx, dy;
    if (!event->pixelDelta().isNull()) {
        dx = event->pixelDelta().x();
        dy = event->pixelDelta().y();
    } else {
        double lines = QApplication::wheelScrollLines();
        dx = event->angleDelta().x() / 120.0 * lines;
        dy = event->angleDelta().y() / 120.0 * lines;
    }
    // One point of wheel movement moves the knob one point along the slider.
    double f = (value_ - minimum_) / range;
    // With range 0 to 1, width 120 and value 0.5, a movement of 3 up gives (60 + 3) / 120 = 0.525.
    // Going past an end is clamped by changeValue.
    double moved = (f * length + dy - dx) / length;
    changeValue(moved * range + minimum_, true);
    event->accept();
}
