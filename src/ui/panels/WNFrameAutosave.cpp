/*
 * Restores a window's position once, in the constructor, and then watches the window through an
 * event filter to store its frame at each hide. Both directions use the same key and text format.
 */
#include "ui/panels/WNFrameAutosave.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "platform/Preferences.h"
#include "ui/window/WNFrameText.h"

WNFrameAutosave::WNFrameAutosave(QWidget* window, const QString& name)
    : QObject(window), window_(window), key_(preferenceKey(name)) {
    auto stored = platform::Preferences::standard().optionalString(key_.toStdString());
    if (stored) {
        QRect frame = WNFrameText::toRect(QString::fromStdString(*stored));
        // Only the position is restored. The visibility test therefore uses the window's current
        // size, not the stored one, and touching one screen is enough.
        QRect placed(frame.topLeft(), window_->size());
        for (QScreen* screen : QGuiApplication::screens()) {
            if (frame.isValid() && screen->availableGeometry().intersects(placed)) {
                window_->move(frame.topLeft());
                break;
            }
        }
    }
    window_->installEventFilter(this);
}

bool WNFrameAutosave::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Hide) {
        platform::Preferences::standard().set(
            key_.toStdString(),
            WNFrameText::fromRect(QRect(window_->pos(), window_->size())).toStdString());
    }
    // The event is only observed and goes on to the window as usual.
    return QObject::eventFilter(watched, event);
}
