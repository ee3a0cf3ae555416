/*
 * Draws a ring of spokes whose brightness depends on how long ago the timer's step passed them.
 * Each tick moves the step on by one and repaints; stopping keeps the step, so a restart goes on
 * from there.
 */
#include "ui/controls/WNSpinner.h"

#include <QPainter>
#include <algorithm>

namespace {
constexpr int kSpokes = 12;
}

WNSpinner::WNSpinner(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void WNSpinner::startAnimation() {
    timer_.start();
    update();
}

void WNSpinner::stopAnimation() {
    timer_.stop();
    update();
}

void WNSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    QPen pen(QColor(230, 230, 230), std::max(2.0, side / 12), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at `step_` is brightest; the ones behind it fade.
        int age = (step_ - i + kSpokes) % kSpokes;
        QColor c = pen.color();
        // Dividing by 14 and not 12 keeps the oldest spoke visible, at 1 - 11/14, about 0.21. A
        // stopped spinner shows all spokes equally dim.
        c.setAlphaF(isAnimating() ? 1.0f - age / float(kSpokes + 2) : 0.35f);
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.42));
        p.restore();
    }
}
