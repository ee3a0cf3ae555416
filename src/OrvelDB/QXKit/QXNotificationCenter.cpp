/*
 * Brings a notification to the main queue and posts it there, waiting or not and with or without a
 * delay. The shorter overloads end in the longest one, which packs the arguments and queues
 * relayNotification; that either posts or queues itself once more for later. The centre is held by
 * reference throughout, so it must outlive any post still pending.
 */
#include "OrvelDB/QXKit/QXNotificationCenter.h"

#include <chrono>
#include <cmath>

#include "platform/Queue.h"

namespace QXNotificationCenter {

void relayNotification(platform::NotificationCenter& center, RelayPack pack) {
    if (pack.timeInterval) {
        auto delay = std::chrono::milliseconds(
            static_cast<long long>(std::llround(*pack.timeInterval * 1000.0)));
        // Cleared before the pack is queued again, or the relay would put the post off for ever.
        pack.timeInterval.reset();
        platform::mainQueue().asyncAfter(delay, [&center, pack = std::move(pack)]() mutable {
            relayNotification(center, std::move(pack));
        });
        return;
    }
    center.postNow({pack.notification, std::move(pack.object), std::move(pack.userInfo)});
}

void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo,
                                      bool waitUntilDone, double afterTimeInterval) {
    RelayPack pack{name, std::move(object), std::move(userInfo), std::nullopt};
    // NaN and negative delays count as none.
    if (afterTimeInterval > 0 && std::isfinite(afterTimeInterval)) {
        pack.timeInterval = afterTimeInterval;
    }
    // A delayed post is not waited for. Its delay starts when the relay first runs on the main
    // queue, not at this call.
    bool wait = waitUntilDone && !pack.timeInterval;
    auto& main = platform::mainQueue();
    if (wait) {
        // The caller is blocked until the block has run, so the local pack can be captured by
        // reference; the asynchronous branch has to own it.
        main.sync([&center, &pack] { relayNotification(center, std::move(pack)); });
    } else {
        main.async([&center, pack = std::move(pack)]() mutable {
            relayNotification(center, std::move(pack));
        });
    }
}

void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo,
                                      bool waitUntilDone) {
    postNotificationNameToMainThread(center, name, std::move(object), std::move(userInfo),
                                     waitUntilDone, 0);
}

void postNotificationNameToMainThread(platform::NotificationCenter& center, const std::string& name,
                                      std::shared_ptr<void> object, nlohmann::json userInfo) {
    postNotificationNameToMainThread(center, name, std::move(object), std::move(userInfo), true, 0);
}

}  // namespace QXNotificationCenter
