#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "UiHarness.h"
#include "ui/WNImages.h"
#include "ui/WNMainQueueBridge.h"

namespace UiHarness {
namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Offscreen even when a display is around: no window appears on a
        // desktop, and every machine draws the same.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "wn_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        QFont font("DejaVu Sans");
        font.setPixelSize(12);
        QApplication::setFont(font);
        WNMainQueueBridge::install();
    }
    void TearDown() override {
        WNMainQueueBridge::remove();
        // The application stays: widgets of static helpers may outlive it.
    }

  private:
    QApplication* app_ = nullptr;
};

// Registered before main runs; set up by RUN_ALL_TESTS (not when the tests
// are only listed).
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool runQtUntil(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(1);
    }
    return true;
}

bool showAndActivate(QWidget* window) {
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

void doubleClick(QWidget* widget, QPoint position) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, position);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, position);
    // The double-click event counts as a press: without its release the
    // application would think the button still held in later tests.
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, position);
}

bool wheel(QWidget* widget, QPoint pixelDelta) {
    QPointF centre = QRectF(widget->rect()).center();
    QWheelEvent event(centre, widget->mapToGlobal(centre), pixelDelta, pixelDelta * 4, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    event.setAccepted(false);
    QApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

QImage grab(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

bool sameColour(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance &&
           std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

SolidImages::SolidImages(const std::map<QString, Solid>& images) {
    for (const auto& [name, solid] : images) {
        QImage image(solid.size, QImage::Format_ARGB32);
        image.fill(solid.colour);
        image.save(QDir(dir_.path()).filePath(name), "PNG");
    }
    WNImages::setOverrideFolder(dir_.path());
}

SolidImages::~SolidImages() { WNImages::setOverrideFolder(QString()); }

}  // namespace UiHarness
