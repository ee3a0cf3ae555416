// The window tests' harness: one QApplication for the whole program, made
// offscreen (QT_QPA_PLATFORM=offscreen) with the "DejaVu Sans" font, the
// core's main queue drained by Qt's loop, and the private HOME and XDG
// folders of every test program. Helpers drive widgets the way a user does.
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <map>

namespace UiHarness {

// Runs Qt's loop (and with it the main queue) until the condition holds or
// `limitMs` passes; the result tells which. The limit only bounds a hang.
bool runQtUntil(const std::function<bool()>& condition, int limitMs = 5000);

// Shows the window and waits until it is the active window (shortcuts and
// the active look need it). False when it never became active.
bool showAndActivate(QWidget* window);

// A real double click: a click, then the double-click event (a second
// click would not make one) and its release.
void doubleClick(QWidget* widget, QPoint position);

// A wheel turn with pixel deltas (x, y) at the widget's centre. True when
// the widget accepted it.
bool wheel(QWidget* widget, QPoint pixelDelta);

// The widget as drawn now.
QImage grab(QWidget* widget);

// Same colour within `tolerance` on each channel (antialiasing, rounding).
bool sameColour(QRgb a, QRgb b, int tolerance = 2);

// An image folder of solid-colour images of the given sizes for the names
// given (the rest stay the bundled ones), used by WNImages while it lives,
// so a pixel tells which image was drawn.
class SolidImages {
  public:
    struct Solid {
        QSize size;
        QColor colour;
    };
    explicit SolidImages(const std::map<QString, Solid>& images);
    ~SolidImages();

  private:
    QTemporaryDir dir_;
};

}  // namespace UiHarness
