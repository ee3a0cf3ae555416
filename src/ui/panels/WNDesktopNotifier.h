// What the notification adapter needs of a desktop-notification service:
// whether it can be reached, and posting one notification (no icon, normal
// priority, not sticky, no click context). GUI thread.
#pragma once

#include <QString>

class WNDesktopNotifier {
  public:
    virtual ~WNDesktopNotifier() = default;
    // True when the service runs or is started on demand.
    virtual bool isServiceRunning() = 0;
    // `kind` is the localized name of the notification's kind, `category`
    // a fixed identifier of it ("x-wavenest.new-peer", ...).
    virtual void post(const QString& title, const QString& description, const QString& kind,
                      const QString& category) = 0;
};
