#include "OrvelDB/QXKit/QXNotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Queue.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct Seen {
    int count = 0;
    bool onMain = false;
    bool hadObject = false;
    nlohmann::json userInfo;
    std::chrono::steady_clock::time_point at;
};

TEST(QXNotificationCenter, DelayedPostArrivesLaterOnMainWithWhatWasGiven) {
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::mainQueue().adoptCallingThread();
    Seen seen;
    auto token = center.addObserver("test.delayed", nullptr, [&](const platform::Notification& n) {
        ++seen.count;
        seen.onMain = platform::mainQueue().isCurrent();
        seen.hadObject = n.object != nullptr;
        seen.userInfo = n.userInfo;
        seen.at = std::chrono::steady_clock::now();
    });
    auto start = std::chrono::steady_clock::now();
    std::thread([&] {
        // The wait flag is ignored when a delay is given: this returns at once
        // even though the main loop is not running yet.
        QXNotificationCenter::postNotificationNameToMainThread(center, "test.delayed", nullptr,
                                                               {{"k", 1}}, true, 0.5);
    }).join();
    ASSERT_TRUE(wntest::runMainUntil([&] { return seen.count == 1; }));
    EXPECT_GE(seen.at - start, 480ms);
    EXPECT_TRUE(seen.onMain);
    EXPECT_FALSE(seen.hadObject) << "an absent object stays absent";
    EXPECT_EQ(seen.userInfo, (nlohmann::json{{"k", 1}}));
    center.removeObserver(token);
}

TEST(QXNotificationCenter, WaitingPostFromWorkerReturnsAfterDelivery) {
    auto& center = platform::NotificationCenter::defaultCenter();
    platform::mainQueue().adoptCallingThread();
    std::atomic<int> delivered{0};
    std::atomic<bool> returned{false};
    int seenWhenReturned = -1;
    auto token = center.addObserver("test.wait", nullptr, [&](const auto&) { ++delivered; });
    std::thread worker([&] {
        QXNotificationCenter::postNotificationNameToMainThread(center, "test.wait", nullptr,
                                                               nullptr);
        seenWhenReturned = delivered.load();
        returned = true;
    });
    ASSERT_TRUE(wntest::runMainUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(seenWhenReturned, 1);
    center.removeObserver(token);
}

}  // namespace
