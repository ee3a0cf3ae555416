#include "app/WNAudioRetriever.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/Song.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using wntest::LoopbackHttpServer;

struct Result {
    bool done = false;
    bool onMain = false;
    std::shared_ptr<const std::string> bytes;
    std::string error;
};

WNAudioRetriever::Completion recordInto(Result& r) {
    return [&r](std::shared_ptr<const std::string> bytes, const std::string& error) {
        r.done = true;
        r.onMain = platform::mainQueue().isMainThread();
        r.bytes = std::move(bytes);
        r.error = error;
    };
}

TEST(WNAudioRetriever, OnlyAWhole200ReplyWithABodyIsTheSong) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        if (r.target == "/?songID=ok.mp3") reply.body = "ID3 song bytes";
        if (r.target == "/?songID=missing.mp3") {
            reply.status = 404;
            reply.body = "not found";
        }
        if (r.target == "/?songID=error.mp3") {
            reply.status = 500;
            reply.body = "internal error";
        }
        if (r.target == "/?songID=huge.mp3") reply.body = std::string(2000, 'x');
        if (r.target == "/?songID=hangup.mp3") reply.hangUp = true;
        if (r.target == "/?songID=slow.mp3") {
            reply.body = std::string(900, 'x');  // under the cap, 3 s at this pace
            reply.bytesPerSecond = 300;
        }
        return reply;
    });
    WNAudioRetriever::Limits limits;
    limits.maxBytes = 1000;
    limits.lowSpeedBytesPerSecond = 8000;
    limits.lowSpeedTime = std::chrono::seconds(1);
    WNAudioRetriever retriever(limits);
    platform::mainQueue().adoptCallingThread();

    struct Case {
        std::string id;
        std::optional<std::string> bytes;
        std::string error;
    };
    for (const auto& c :
         {Case{"ok", "ID3 song bytes", ""}, Case{"missing", {}, "status 404"},
          Case{"error", {}, "status 500"}, Case{"empty", {}, "empty reply"},
          Case{"huge", {}, "too large"}, Case{"hangup", {}, ""}, Case{"slow", {}, "Timeout"}}) {
        SCOPED_TRACE(c.id);
        Result r;
        retriever.retrieveAudioDataForSong(
            Song::song(), server.baseURL() + "?songID=" + c.id + ".mp3", recordInto(r));
        EXPECT_FALSE(r.done);
        ASSERT_TRUE(wntest::runMainUntil([&] { return r.done; }, std::chrono::seconds(10)));
        EXPECT_TRUE(r.onMain);
        if (c.bytes) {
            ASSERT_TRUE(r.bytes);
            EXPECT_EQ(*r.bytes, *c.bytes);
        } else {
            EXPECT_FALSE(r.bytes);
            EXPECT_FALSE(r.error.empty());
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

TEST(WNAudioRetriever, WithoutASongOrAURLItAnswersAtOnceOnTheCallingThread) {
    std::thread caller([] {
        auto& retriever = WNAudioRetriever::sharedWNAudioRetriever();
        for (bool withSong : {true, false}) {
            Result r;
            std::optional<std::string> url;
            if (!withSong) url = "http://127.0.0.1:9/?songID=x.mp3";
            retriever.retrieveAudioDataForSong(withSong ? Song::song() : nullptr, url,
                                               recordInto(r));
            EXPECT_TRUE(r.done);
            EXPECT_FALSE(r.onMain);
            EXPECT_FALSE(r.bytes);
        }
    });
    caller.join();
}

TEST(WNAudioRetriever, SimultaneousDownloadsCompleteInTheOrderTheyFinish) {
    LoopbackHttpServer server(
        [](const LoopbackHttpServer::Request& r) {
            LoopbackHttpServer::Reply reply;
            reply.body = r.target;
            reply.delay = std::chrono::milliseconds(r.target == "/?songID=slow.mp3" ? 300 : 10);
            return reply;
        },
        /*concurrent=*/true);
    std::vector<std::string> order;
    for (std::string id : {"slow", "fast"}) {
        WNAudioRetriever::sharedWNAudioRetriever().retrieveAudioDataForSong(
            Song::song(), server.baseURL() + "?songID=" + id + ".mp3",
            [&order, id](std::shared_ptr<const std::string> bytes, const std::string&) {
                if (bytes) order.push_back(id);
            });
    }
    ASSERT_TRUE(wntest::runMainUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

}  // namespace
