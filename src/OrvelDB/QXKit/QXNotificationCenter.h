// Posting notifications on the main thread, now or after a delay (the
// notification-centre extension group). Callable from any thread; the
// observers always run on the main queue.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/NotificationCenter.h"

namespace QXNotificationCenter {

// What travels to the main thread: the name, the object and user info when
// given, and the delay when one greater than 0 was asked.
struct RelayPack {
    std::string notification;
    std::shared_ptr<void> object;  // empty: absent
    nlohmann::json userInfo;       // null: absent
    std::optional<double> timeInterval;
};

// Posts on the main thread and waits until it has been posted.
void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo);

// Posts on the main thread without delay, waiting when `waitUntilDone`.
void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo,
                                      bool waitUntilDone);

// With a delay > 0 the post happens that many seconds later and the call
// never waits; otherwise as above.
void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo,
                                      bool waitUntilDone, double afterTimeInterval);

// Runs on the main thread: with a delay, schedules itself again after it
// without the delay; otherwise posts the notification through `center`.
void relayNotification(platform::NotificationCenter& center, RelayPack pack);

}  // namespace QXNotificationCenter
