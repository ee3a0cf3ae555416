// The tray icon's menu, the desktop's counterpart of a dock menu: built
// anew each time it opens from the selected speaker's last state — "Play"
// while it is idle or paused, "Pause" while it plays, nothing before a state
// is known — then "Next" and "Previous", each enabled as the "Controls" menu
// enables it. The icon exists only where the desktop has a tray.
//
// GUI thread (the main queue) only. The transport model is not owned and
// must outlive this object once set.
#pragma once

#include <QObject>
#include <functional>
#include <nlohmann/json.hpp>

class QMenu;
class QSystemTrayIcon;
class WNTransportController;

class WNTrayMenu : public QObject {
    Q_OBJECT
  public:
    // What the items do and whether they are enabled.
    struct Actions {
        std::function<void()> pause;
        std::function<void()> next;
        std::function<void()> previous;
        // The enabled states of "Next" and "Previous" (unset: enabled).
        std::function<bool()> nextEnabled;
        std::function<bool()> previousEnabled;
    };

    // Makes the menu, and the tray icon showing it when the desktop has a
    // tray (`withTrayIcon`; tests build the menu alone).
    explicit WNTrayMenu(bool withTrayIcon = true, QObject* parent = nullptr);
    ~WNTrayMenu() override;

    // The transport the items drive; until it is set the menu holds only
    // "Next" and "Previous", which do nothing.
    void setTransport(WNTransportController* transport) { transport_ = transport; }

    // Empties `menu` and fills it for the last state record (none: null).
    static void fillMenu(QMenu& menu, const nlohmann::json* lastRecord, const Actions& actions);

    QMenu* menu() const { return menu_; }
    // None where the desktop has no tray.
    QSystemTrayIcon* trayIcon() const { return tray_; }

  private:
    void rebuild();

    WNTransportController* transport_ = nullptr;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
};
