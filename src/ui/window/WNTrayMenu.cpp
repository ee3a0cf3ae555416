/*
 * Fills the tray menu from the last state record and routes its clicks to the transport. rebuild()
 * gathers the record and a set of callbacks; fillMenu(), which is static and touches no member,
 * turns them into items. This runs once at construction and again on each aboutToShow.
 */
#include "ui/window/WNTrayMenu.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "app/WNTransportController.h"
#include "ui/WNImages.h"
#include "ui/WNTr.h"

WNTrayMenu::WNTrayMenu(bool withTrayIcon, QObject* parent) : QObject(parent) {
    menu_ = new QMenu(WNTr("Wavenest Dock Menu"));
    menu_->setObjectName("trayMenu");
    connect(menu_, &QMenu::aboutToShow, this, &WNTrayMenu::rebuild);
    rebuild();
    if (withTrayIcon && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(QIcon(WNImages::named("AppIcon.png")), this);
        tray_->setToolTip("Wavenest");
        tray_->setContextMenu(menu_);
        tray_->show();
    }
}

WNTrayMenu::~WNTrayMenu() {
    // The menu has no parent and the icon does not own it. The icon, a child of this object, is
    // destroyed only after this body, so it must let go of the menu first.
    if (tray_) tray_->setContextMenu(nullptr);
    delete menu_;
}

void WNTrayMenu::fillMenu(QMenu& menu, const nlohmann::json* lastRecord, const Actions& actions) {
    menu.clear();
    auto add = [&menu](const QString& title, const char* name, const std::function<void()>& action,
                       const std::function<bool()>& enabled) {
        QAction* item = menu.addAction(title);
        item->setObjectName(name);
        item->setEnabled(!enabled || enabled());
        // The callback is copied, so it outlives the Actions that rebuild() keeps on its stack.
        QObject::connect(item, &QAction::triggered, &menu, [action] {
            if (action) action();
        });
    };
    std::optional<std::string> state;
    if (lastRecord) state = WNTransportController::recordString(*lastRecord, "state");
    // An empty optional equals no string, so a missing record or any other state adds neither
    // item.
    if (state == "idle" || state == "pause") {
        add(WNTr("Play"), "trayPlayItem", actions.pause, nullptr);
    } else if (state == "play") {
        add(WNTr("Pause"), "trayPauseItem", actions.pause, nullptr);
    }
    add(WNTr("Next"), "trayNextItem", actions.next, actions.nextEnabled);
    add(WNTr("Previous"), "trayPreviousItem", actions.previous, actions.previousEnabled);
}

void WNTrayMenu::rebuild() {
    using Menu = WNTransportController::MenuAction;
    const nlohmann::json* last = nullptr;
    if (transport_) {
        if (const auto& record = transport_->lastReceivedSpeakerState()) last = &*record;
    }
    Actions actions;
    // transport_ is read at the click, not at the rebuild.
    actions.pause = [this] {
        if (transport_) transport_->pause();
    };
    actions.next = [this] {
        if (transport_) transport_->nextSongAction();
    };
    actions.previous = [this] {
        if (transport_) transport_->previousSongAction();
    };
    // Called only inside fillMenu(), so the borrowed record need not outlast this rebuild.
    actions.nextEnabled = [last] {
        return WNTransportController::menuItemEnabled(Menu::nextSong, last);
    };
    actions.previousEnabled = [last] {
        return WNTransportController::menuItemEnabled(Menu::previousSong, last);
    };
    fillMenu(*menu_, last, actions);
}
