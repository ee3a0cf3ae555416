// Turns the core's peer and new-title notifications into desktop
// notifications. Connected once at launch: when the desktop's notification
// service cannot be reached then, nothing is ever observed or posted, even
// when the service starts later. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/NotificationCenter.h"

class WNDesktopNotifier;

class WNNotificationAdapter {
  public:
    // The process-wide adapter (made on first use, never freed).
    static WNNotificationAdapter& sharedWNNotificationAdapter();

    WNNotificationAdapter() = default;
    ~WNNotificationAdapter();
    WNNotificationAdapter(const WNNotificationAdapter&) = delete;
    WNNotificationAdapter& operator=(const WNNotificationAdapter&) = delete;

    // Keeps `notifier` and observes the three notifications when its
    // service runs; false (and nothing observed) otherwise. A second call
    // changes nothing.
    bool registerWithNotifier(std::shared_ptr<WNDesktopNotifier> notifier);
    void registerNotifications();
    // Posts the desktop notification of one core notification; other
    // names are ignored.
    void gotNotification(const platform::Notification& notification);

    // The name, then a line "✔ Library" or "✘ Library", then "✔ Speaker"
    // or "✘ Speaker" (the words localized).
    static QString descriptionForPeerNotification(const nlohmann::json& userInfo);
    // The kinds of notification posted (localized), all shown by default.
    static QStringList registrationKinds();
    static QString applicationNameForNotifier() { return "Wavenest"; }

  private:
    bool registered_ = false;
    std::shared_ptr<WNDesktopNotifier> notifier_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
