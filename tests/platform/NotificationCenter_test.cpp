/*
 * Checks how posted notifications reach observers: on which thread, for which sender, and after a
 * removal. The tests share one default center, so each uses its own notification names and removes
 * its observers, whose callbacks capture locals by reference. Each test first adopts its thread as
 * the main queue; a post from there is delivered before post returns, while one from a worker
 * waits until the main queue runs.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Queue.h"
#include "support/TestSupport.h"

namespace {

TEST(NotificationCenter, PostFromWorkerIsDeliveredOnTheMainQueue) {
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::mainQueue().adoptCallingThread();
    bool deliveredOnMain = false;
    nlohmann::json info;
    int count = 0;
    auto token = center.addObserver("test.worker", nullptr, [&](const platform::Notification& n) {
        deliveredOnMain = platform::mainQueue().isCurrent();
        info = n.userInfo;
        ++count;
    });
    // Joining first means the post has returned before count is read, so zero shows that delivery
    // was deferred.
    std::thread([&] { center.post("test.worker", nullptr, {{"state", "play"}}); }).join();
    EXPECT_EQ(count, 0) << "must not run on the posting thread";
    ASSERT_TRUE(wntest::runMainUntil([&] { return count == 1; }));
    EXPECT_TRUE(deliveredOnMain);
    EXPECT_EQ(info["state"], "play");
    center.removeObserver(token);
}

TEST(NotificationCenter, SenderFilterAndRemoval) {
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::mainQueue().adoptCallingThread();
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    int fromA = 0, fromAny = 0;
    // The filter is the sender's address, so b does not match.
    auto t1 = center.addObserver("test.sender", a.get(), [&](const auto&) { ++fromA; });
    auto t2 = center.addObserver("test.sender", nullptr, [&](const auto&) { ++fromAny; });
    center.post("test.sender", a);
    center.post("test.sender", b);
    center.post("test.other", a);
    EXPECT_EQ(fromA, 1);
    EXPECT_EQ(fromAny, 2);
    center.removeObserver(t1);
    center.post("test.sender", a);
    EXPECT_EQ(fromA, 1);
    EXPECT_EQ(fromAny, 3);
    center.removeObserver(t2);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::mainQueue().adoptCallingThread();
    platform::NotificationCenter::Token second = 0;
    int secondCalls = 0;
    // The callback reads second at delivery, after the next statement has set it. This observer
    // must be registered first to run before the one it removes.
    auto first = center.addObserver("test.remove", nullptr,
                                    [&](const auto&) { center.removeObserver(second); });
    second = center.addObserver("test.remove", nullptr, [&](const auto&) { ++secondCalls; });
    center.post("test.remove");
    EXPECT_EQ(secondCalls, 0);
    center.removeObserver(first);
}

}  // namespace
