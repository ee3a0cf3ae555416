/*
 * Runs artwork lookups end to end against loopback HTTP servers that stand in for the control
 * services of music instances and for a product search. The fixture stores songs in an in-memory
 * merge database, publishes each stub through a fake discovery, and starts a retrieval for a song
 * proxy; the retriever asks the copies' owners and, when allowed, the search. Handlers log each
 * request and can be held at a gate, so tests can check order, concurrency and shutdown. Teardown
 * must stop lookups and open the gates before it waits for the global queue.
 */
#include "app/WNArtworkRetriever.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "QXMediaKit/Amazon/AWSAdapter.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibraryViews.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using wntest::be32;
using wntest::v4;

using wntest::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using namespace std::chrono_literals;

// Builds only the start of a PNG: signature, an IHDR with the given size, a zero checksum and junk
// for pixels. That is enough for a check that reads the header, and it lets a test claim
// 20000x20000 in a few dozen bytes.
std::string pngOfSize(uint32_t w, uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
           std::string("\x08\x02\x00\x00\x00", 5) + be32(0) + "pixels";
}

std::string jpegOfSize(int w, int h) {
    // The explicit length 13 is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    std::string j("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08", 13);
    // Height goes before width, each as two bytes with the high one first: 600 becomes 0x02 0x58.
    // Sizes above 65535 would lose their upper bits.
    j += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8),
          static_cast<char>(w)};
    return j + std::string(12, '\x01') + "\xFF\xD9";
}

Reply reply(int status, std::string body, std::string type = "image/png") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
}

// A gate that stub handlers wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    // One condition variable serves both directions, handlers waiting for the opening and the test
    // waiting for handlers, hence notify_all throughout.
    std::condition_variable changed;
    bool open = false;
    // Handlers inside now, the peak of that number, and the total that ever came. All are guarded
    // by the mutex while handlers run.
    int waiting = 0, maxWaiting = 0, arrived = 0;

    void pass() {
        std::unique_lock lock(mutex);
        ++arrived;
        // The peak is taken in the same locked step as the increment, so no overlap is missed.
        maxWaiting = std::max(maxWaiting, ++waiting);
        changed.notify_all();
        // Once open, the gate stays open: later arrivals fall straight through, but they still
        // count in arrived and maxWaiting.
        changed.wait(lock, [&] { return open; });
        --waiting;
    }
    // Returns false if fewer than n handlers are held after 30 seconds, so a stuck test fails
    // instead of hanging.
    bool waitForWaiting(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return waiting >= n; });
    }
    void release() {
        {
            // The flag changes under the mutex so that a handler between testing it and going to
            // sleep cannot miss the wake-up.
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

// What a completion reported. It is written on whichever thread runs the completion, so the mutex
// guards it until the queues have drained; calls is a counter so that a second completion shows
// up.
struct Result {
    std::mutex mutex;
    int calls = 0;
    std::optional<platform::BitmapImage> artwork;
    bool onCallerOrMainThread = false;
};

class WNArtworkRetrieverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(context_.insertDatabaseWithName(kWNMergeDatabaseName));
        merge_ = context_.localDatabaseWithName(kWNMergeDatabaseName);
        WNLibraryViews::addMergeViews(*merge_);
        dataRetriever_.setLocalMergeDatabase(merge_);
        // Browsing sees the loopback interface alone, so the tests don't depend on the network
        // set-up of the machine.
        browser_.setInterfaceLister([](std::string*) {
            return std::optional<std::vector<platform::InterfaceAddress>>(
                {{"lo", v4("127.0.0.1"), v4("255.0.0.0")}});
        });
        browser_.startBonjourBrowsing();
        prefs_ = std::make_unique<platform::Preferences>(dir_.file("prefs.json"));
        search_ = std::make_unique<LoopbackHttpServer>(
            [this](const LoopbackHttpServer::Request& r) { return answerSearch(r); });
        // The endpoint and keys must be in the preferences before the adapter is created from
        // them, and the search server must already run to have a URL.
        prefs_->set("awsEndpoint", search_->baseURL());
        prefs_->set("awsAccessKeyID", "AKIDEXAMPLE");
        prefs_->set("awsSecretAccessKey", "secret");
        aws_ = AWSAdapter::create(*prefs_);
    }
    void TearDown() override {
        // The order matters: stopping first keeps lookups from going on to further work, opening
        // the gates frees held handlers, and only then can the wait for the global queue end.
        if (retriever_) retriever_->stopLookups();
        searchGate_.release();
        gate_.release();
        platform::globalQueue().waitIdle();
        // A condition that is never true with a zero time-out gives the main queue one last turn,
        // while the fixture's members still exist.
        wntest::runMainUntil([] { return false; }, 0ms);
    }

    // Creates the retriever on first use. Limits count only in that first call; later calls return
    // the same object and ignore them, so a test with its own limits must call this before it
    // retrieves.
    WNArtworkRetriever& retriever(WNArtworkRetriever::Limits limits = {}) {
        if (!retriever_) retriever_ = std::make_unique<WNArtworkRetriever>(aws_, limits);
        return *retriever_;
    }

    // An instance whose control service answers through the handler.
    LoopbackHttpServer& instance(const std::string& serviceID, LoopbackHttpServer::Handler h) {
        auto& server = servers_[serviceID];
        // Calling this again for the same ID replaces the earlier server with a new one on its own
        // port, and publish then announces that port.
        server = std::make_unique<LoopbackHttpServer>([this, serviceID, h](const auto& r) {
            {
                // The request is logged before the handler runs, so one that hangs up or waits at
                // a gate still counts as asked.
                std::lock_guard lock(logMutex_);
                asked_.push_back(serviceID + " " + r.target);
            }
            return h(r);
        });
        publish(serviceID, static_cast<uint16_t>(server->port()));
        return *server;
    }
    // Two steps make an instance reachable: it is found, then its address resolves. A test that
    // does only the first gets an instance that is listed but has no address.
    void publish(const std::string& serviceID, uint16_t port) {
        discovery_.found(kWNControlServiceName, serviceID);
        discovery_.resolveSucceeds(serviceID, {v4("127.0.0.1", port)});
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(logMutex_);
        return asked_;
    }

    // Stores one copy of a song as owned by serviceID and returns its document ID, which the tests
    // expect back as songID in the artwork request. Songs alike in artist, album and title but
    // with different owners are copies of each other.
    std::string addSong(const std::string& artist, const std::string& album,
                        const std::string& title, int index, const std::string& serviceID) {
        nlohmann::json doc = {{"title", title},         {"album", album},
                              {"artist", artist},       {"index", index},
                              {"serviceID", serviceID}, {"path", "/m/" + title + ".mp3"}};
        auto stored = merge_->updateDocument(doc);
        EXPECT_TRUE(stored.has_value());
        return stored ? (*stored)["_id"].get<std::string>() : "";
    }

    // Tests mostly pass lower-case names here while addSong stores "Band" and "Album", so the
    // lookup has to match regardless of case. A missing title is left unset, which makes the proxy
    // stand for an album or an artist.
    static std::shared_ptr<Song> proxy(std::optional<std::string> artist,
                                       std::optional<std::string> album,
                                       std::optional<std::string> title) {
        auto p = Song::song();
        p->setArtist(std::move(artist));
        p->setAlbum(std::move(album));
        if (title) p->setLowercaseTitle(*title);
        return p;
    }

    // Runs one retrieval and waits for its completion, serving the main queue.
    std::shared_ptr<Result> retrieve(const Song& p, bool tryAmazon,
                                     const std::string& local = "OWN") {
        // Shared with the completion, so a call that comes after the wait has timed out still
        // writes to live memory.
        auto result = std::make_shared<Result>();
        auto caller = std::this_thread::get_id();
        retriever().retrieveArtworkDataForSongProxy(
            p, dataRetriever_, browser_, local, tryAmazon, [result, caller](auto artwork) {
                std::lock_guard lock(result->mutex);
                ++result->calls;
                result->artwork = std::move(artwork);
                // Records whether the completion ran on the calling thread or the main thread;
                // tests expect neither.
                result->onCallerOrMainThread =
                    std::this_thread::get_id() == caller || platform::mainQueue().isMainThread();
            });
        EXPECT_TRUE(wntest::runMainUntil(
            [&] {
                std::lock_guard lock(result->mutex);
                return result->calls > 0;
            },
            30s));
        // The wait above ends at the first completion. Draining both queues here gives a wrong
        // second one time to arrive, so calls == 1 means exactly once.
        platform::globalQueue().waitIdle();
        wntest::runMainUntil([] { return false; }, 0ms);
        return result;
    }

    Reply answerSearch(const LoopbackHttpServer::Request& r) {
        // Picture requests skip the gate, so holdSearch_ delays the search reply alone. All sizes
        // return the same 160x160 picture; the logged target tells which one was chosen.
        if (r.target.rfind("/img/", 0) == 0) return reply(200, jpegOfSize(160, 160), "image/jpeg");
        if (holdSearch_) searchGate_.pass();
        std::string base = search_->baseURL();
        // One page with one item that offers three picture sizes, each linking back to this same
        // server.
        return reply(200,
                     "<ItemSearchResponse><Items><TotalPages>1</TotalPages><Item>"
                     "<SmallImage><URL>" +
                         base + "/img/small.jpg</URL></SmallImage><MediumImage><URL>" + base +
                         "/img/medium.jpg</URL></MediumImage><LargeImage><URL>" + base +
                         "/img/large.jpg</URL></LargeImage><ItemAttributes><Title>Blue "
                         "Harbour</Title></ItemAttributes></Item></Items></ItemSearchResponse>",
                     "text/xml");
    }
    std::vector<std::string> searchTargets() const {
        std::vector<std::string> out;
        for (const auto& r : search_->requests()) out.push_back(r.target);
        return out;
    }

    wntest::TempDir dir_;
    ODBInMemoryContext context_;
    std::shared_ptr<ODBLocalDatabase> merge_;
    WNDataRetriever dataRetriever_;
    FakeServiceDiscovery discovery_;
    WNBonjourBrowser browser_{discovery_};
    std::unique_ptr<platform::Preferences> prefs_;
    // Declared before the servers and so destroyed after them, because handlers may be waiting at
    // these gates.
    Gate gate_, searchGate_;
    // Atomic because the test thread sets it while the search server's handler reads it.
    std::atomic<bool> holdSearch_{false};
    std::unique_ptr<LoopbackHttpServer> search_;
    std::map<std::string, std::unique_ptr<LoopbackHttpServer>> servers_;
    std::mutex logMutex_;
    std::vector<std::string> asked_;  // "<serviceID> <target>", guarded by logMutex_
    std::shared_ptr<AWSAdapter> aws_;
    std::unique_ptr<WNArtworkRetriever> retriever_;  // goes before the stubs it asks
};

TEST_F(WNArtworkRetrieverTest, TheOwnCopyFirstThenTheOthersUntilOneHasArt) {
    std::string own = addSong("Band", "Album", "Song", 1, "OWN");
    std::string x = addSong("Band", "Album", "Song", 1, "X");
    std::string y = addSong("Band", "Album", "Song", 1, "Y");
    const std::string png = pngOfSize(300, 300);
    // An empty body under status 200 means the owner has no art for the song, so the lookup must
    // go on to the next copy.
    instance("OWN", [](const auto&) { return reply(200, ""); });
    instance("X", [](const auto&) { return reply(404, "<html>Not Found</html>", "text/html"); });
    instance("Y", [&](const auto&) { return reply(200, png); });

    auto result = retrieve(*proxy("band", "album", "song"), false);
    EXPECT_EQ(result->calls, 1);
    EXPECT_FALSE(result->onCallerOrMainThread);
    ASSERT_TRUE(result->artwork.has_value());
    EXPECT_EQ(result->artwork->data(), png);
    // The order among the other copies is left open. If Y comes before X the log has two entries,
    // OWN and Y; otherwise it has three. Y is last either way, because its picture ends the
    // lookup.
    auto seen = asked();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "OWN /artwork?songID=" + own);
    EXPECT_EQ(seen.back(), "Y /artwork?songID=" + y);
    if (seen.size() == 3) {
        EXPECT_EQ(seen[1], "X /artwork?songID=" + x);
    }
    EXPECT_LE(seen.size(), 3u);

    // No copy has art: every copy is asked once, the own one first.
    servers_.clear();
    // No lock is needed: the servers that append to the log are gone and the new ones don't exist
    // yet.
    asked_.clear();
    for (const char* id : {"OWN", "X", "Y"})
        instance(id, [](const auto&) { return reply(200, ""); });
    result = retrieve(*proxy("band", "album", "song"), false);
    EXPECT_EQ(result->calls, 1);
    EXPECT_FALSE(result->artwork.has_value());
    seen = asked();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "OWN /artwork?songID=" + own);
    // Sorting starts at the second entry, which keeps the check that OWN came first while
    // accepting X and Y in either order.
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen[1], "X /artwork?songID=" + x);
    EXPECT_EQ(seen[2], "Y /artwork?songID=" + y);
    EXPECT_TRUE(search_->requests().empty());
}

TEST_F(WNArtworkRetrieverTest, OnlyAPictureWithinTheLimitsIsArt) {
    WNArtworkRetriever::Limits limits;
    // Keeps the last case short: its handler never answers while the test body runs, so this
    // time-out has to end the lookup.
    limits.totalTimeout = 500ms;
    retriever(limits);
    const std::string jpeg = jpegOfSize(600, 600);
    int refusedPort = 0;
    {
        // Taking the port of a server that is destroyed at the end of the scope gives a port where
        // connections are refused.
        LoopbackHttpServer closed([](const auto&) { return Reply{}; });
        refusedPort = closed.port();
    }
    struct Case {
        const char* what;
        std::function<Reply()> answer;  // none: nothing listens on the port
        bool art;
    } cases[] = {
        {"200 with an empty body", [] { return reply(200, ""); }, false},
        {"404 with an HTML page", [] { return reply(404, "<html>gone</html>", "text/html"); },
         false},
        {"200 with the state JSON",
         [] { return reply(200, R"({"playing":false,"volume":0.5})", "application/json"); }, false},
        {"a PNG header claiming 20000x20000", [] { return reply(200, pngOfSize(20000, 20000)); },
         false},
        {"a JPEG inside the limits (the own PNG size rule holds too)",
         [&] { return reply(200, jpeg, "image/jpeg"); }, true},
        {"a hang-up",
         [] {
             Reply r;
             r.hangUp = true;
             return r;
         },
         false},
        {"a refused port", nullptr, false},
        {"no reply within the time-out",
         [this] {
             // Nothing opens this gate before TearDown, so the valid picture after it can't be
             // sent within the time-out.
             gate_.pass();
             return reply(200, pngOfSize(10, 10));
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own owner and album, for instance P3 and "Album 3", so exactly one
        // copy matches and no server of an earlier case can answer.
        std::string serviceID = "P" + std::to_string(++n);
        std::string album = "Album " + std::to_string(n);
        addSong("Band", album, "Song", 1, serviceID);
        if (c.answer) {
            // The handler takes its own copy of the function because the time-out case is still
            // held at the gate when the local array goes away.
            auto answer = c.answer;
            instance(serviceID, [answer](const auto&) { return answer(); });
        } else {
            publish(serviceID, static_cast<uint16_t>(refusedPort));
        }
        auto result = retrieve(*proxy("band", album, "song"), false);
        EXPECT_EQ(result->calls, 1) << c.what;
        EXPECT_EQ(result->artwork.has_value(), c.art) << c.what;
        if (c.art && result->artwork) {
            // The picture must come back byte for byte, not re-encoded.
            EXPECT_EQ(result->artwork->data(), jpeg);
        }
    }
}

TEST_F(WNArtworkRetrieverTest, ACopyWhoseOwnerCannotBeReachedIsSkipped) {
    // GONE is never published at all, while FOUND-ONLY is found but never resolved; the two cover
    // both ways an owner can lack an address.
    addSong("Band", "Album", "Song", 1, "GONE");
    addSong("Band", "Album", "Song", 1, "FOUND-ONLY");
    std::string y = addSong("Band", "Album", "Song", 1, "Y");
    discovery_.found(kWNControlServiceName, "FOUND-ONLY");  // listed, never resolved
    const std::string png = pngOfSize(64, 64);
    instance("Y", [&](const auto&) { return reply(200, png); });
    // The unreachable copy is the own one, so it is the first one tried.
    auto result = retrieve(*proxy("band", "album", "song"), false, "GONE");
    ASSERT_TRUE(result->artwork.has_value());
    EXPECT_EQ(result->artwork->data(), png);
    // The log holds just the request to Y, so the skipped owners cost no request and did not end
    // the lookup.
    EXPECT_EQ(asked(), std::vector<std::string>{"Y /artwork?songID=" + y});
}

TEST_F(WNArtworkRetrieverTest, AnAlbumWithoutTitleIsAskedForItsFirstSong) {
    // The song with index 10 is stored first, so neither insertion order nor comparing indexes as
    // text, where "10" sorts before "2", would pick the expected song.
    addSong("Band", "Album", "Ten", 10, "OWN");
    std::string two = addSong("Band", "Album", "Two", 2, "OWN");
    instance("OWN", [](const auto&) { return reply(200, ""); });
    auto result = retrieve(*proxy("band", "album", std::nullopt), false);
    EXPECT_EQ(result->calls, 1);
    EXPECT_EQ(asked(), std::vector<std::string>{"OWN /artwork?songID=" + two});

    // Nothing to ask: no artist, an artist without songs, a title without album.
    for (const auto& p :
         {proxy(std::nullopt, "album", "two"), proxy("", "album", "two"),
          proxy("nobody", std::nullopt, std::nullopt), proxy("band", std::nullopt, "two")}) {
        // The product search is allowed here, yet it must stay unused: without a matching song
        // there is no artist and album to search for.
        auto none = retrieve(*p, true);
        EXPECT_EQ(none->calls, 1);
        EXPECT_FALSE(none->artwork.has_value());
    }
    // The single entry is from the album lookup above; the four proxies added none.
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_TRUE(search_->requests().empty());
}

TEST_F(WNArtworkRetrieverTest, TheProductSearchTakesTheStandInsArtistAndAlbum) {
    // Both songs have index 1 and differ in album. The one from "Blue Harbour" is expected to
    // stand for the artist, and its album goes into the search.
    addSong("The Band", "Blue Harbour", "Night Swim", 1, "OWN");
    addSong("The Band", "Zebra Crossing", "Late", 1, "X");
    instance("OWN", [](const auto&) { return reply(200, ""); });
    instance("X", [](const auto&) { return reply(200, ""); });

    // The same lookup with the search switched off shows that the copies alone yield nothing, so
    // the picture found later must come from the search.
    auto without = retrieve(*proxy("the band", std::nullopt, std::nullopt), false);
    EXPECT_FALSE(without->artwork.has_value());
    EXPECT_TRUE(search_->requests().empty());

    wntest::LogCapture log;
    QXSetLogLevel(1);
    // The artist item: no album and no title; its first song stands for it.
    auto result = retrieve(*proxy("the band", std::nullopt, std::nullopt), true);
    // Done before the assertions, since a failing ASSERT returns at once and would leave the
    // changed log level to later tests.
    QXLoggerResetForTesting();
    EXPECT_EQ(result->calls, 1);
    EXPECT_FALSE(result->onCallerOrMainThread);
    ASSERT_TRUE(result->artwork.has_value());
    EXPECT_EQ(result->artwork->width(), 160);
    auto targets = searchTargets();
    // One request for the item search and one for the picture it names.
    ASSERT_EQ(targets.size(), 2u);
    // The search terms are in lower case although the song was stored as "The Band". The trailing
    // & pins the end of the value, so a longer artist name would not match.
    EXPECT_NE(targets[0].find("Artist=the%20band&"), std::string::npos) << targets[0];
    EXPECT_NE(targets[0].find("Title=blue%20harbour"), std::string::npos) << targets[0];
    EXPECT_NE(targets[0].find("ItemPage=1&"), std::string::npos) << targets[0];
    EXPECT_EQ(targets[1], "/img/medium.jpg");
    EXPECT_TRUE(log.contains("trying amazon for artist: the band"));
}

TEST_F(WNArtworkRetrieverTest, AtMostSixteenLookupsRunAtOnceAndAllComplete) {
    constexpr int kAlbums = 40;
    // Atomic because completions of different lookups may run at the same time.
    std::atomic<int> done{0}, art{0};
    for (int i = 0; i < kAlbums; ++i) {
        std::string id = "I" + std::to_string(i);
        addSong("Band", "Album " + std::to_string(i), "Song", 1, id);
        // Every owner's handler stops at the same gate, so the number waiting there equals the
        // number of lookups with a request in progress.
        instance(id, [this](const auto&) {
            gate_.pass();
            return reply(200, pngOfSize(32, 32));
        });
    }
    for (int i = 0; i < kAlbums; ++i) {
        retriever().retrieveArtworkDataForSongProxy(
            *proxy("band", "album " + std::to_string(i), "song"), dataRetriever_, browser_, "OWN",
            false, [&](auto artwork) {
                art += artwork.has_value();
                ++done;
            });
    }
    // Sixteen held handlers prove that the limit is reached; the pause that follows shows that it
    // isn't passed.
    ASSERT_TRUE(gate_.waitForWaiting(16));
    std::this_thread::sleep_for(200ms);  // room for a seventeenth, were there one
    gate_.release();
    platform::globalQueue().waitIdle();
    ASSERT_TRUE(wntest::runMainUntil([&] { return done == kAlbums; }, 30s));
    platform::globalQueue().waitIdle();
    // The peak also covers the 24 lookups that came after the opening, since pass counts them too.
    // With 40 arrivals, each album's owner was asked exactly once.
    EXPECT_EQ(gate_.maxWaiting, 16);
    EXPECT_EQ(gate_.arrived, kAlbums);
    EXPECT_EQ(art, kAlbums);
}

// A shutdown stops the lookups and waits for the global queue on the main
// thread, without serving the main queue, while the search holds its reply.
TEST_F(WNArtworkRetrieverTest, StoppingEndsALookupWhoseProductSearchIsHeld) {
    addSong("Band", "Album", "Song", 1, "OWN");
    // No art from the only copy sends the lookup on to the product search, where it is then held.
    instance("OWN", [](const auto&) { return reply(200, ""); });
    holdSearch_ = true;
    std::atomic<int> calls{0};
    std::atomic<bool> gotArt{false};
    retriever().retrieveArtworkDataForSongProxy(*proxy("band", "album", "song"), dataRetriever_,
                                                browser_, "OWN", true, [&](auto artwork) {
                                                    gotArt = artwork.has_value();
                                                    ++calls;
                                                });
    // Stopping before the search request has arrived would test a different path, so the test
    // waits until it is held.
    ASSERT_TRUE(searchGate_.waitForWaiting(1));
    retriever().stopLookups();
    // The search gate is still closed here, so this wait can end only if stopLookups made the
    // lookup give up its request. Without that the main thread would block.
    platform::globalQueue().waitIdle();
    ASSERT_TRUE(wntest::runMainUntil([&] { return calls.load() > 0; }, 10s));
    platform::globalQueue().waitIdle();
    // A stopped lookup still owes its caller one completion, and it carries no artwork.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gotArt);
}

// The same through the application: the delegate's destructor runs on the
// main thread while the shared retriever's product search is held.
TEST_F(WNArtworkRetrieverTest, DestroyingTheDelegateEndsASharedLookupWhoseSearchIsHeld) {
    // The shared retriever isn't built from the fixture's adapter, so the stub's endpoint goes
    // into the process-wide preferences, before the delegate exists. The entries are removed at
    // the end to keep them from other tests.
    auto& standard = platform::Preferences::standard();
    const std::map<std::string, std::string> settings = {{"awsEndpoint", search_->baseURL()},
                                                         {"awsAccessKeyID", "AKIDEXAMPLE"},
                                                         {"awsSecretAccessKey", "secret"}};
    for (const auto& [key, value] : settings) standard.set(key, value);
    addSong("Band", "Album", "Song", 1, "OWN");
    instance("OWN", [](const auto&) { return reply(200, ""); });
    holdSearch_ = true;
    WNNoWindowPort port;
    auto delegate = std::make_unique<WNAppDelegate>(port, discovery_);
    std::atomic<int> calls{0};
    WNArtworkRetriever::sharedWNArtworkRetriever().retrieveArtworkDataForSongProxy(
        *proxy("band", "album", "song"), dataRetriever_, browser_, "OWN", true,
        [&](auto) { ++calls; });
    ASSERT_TRUE(searchGate_.waitForWaiting(1));
    // Destruction has to return while the search gate is closed, so it cannot simply wait for the
    // reply.
    delegate.reset();
    EXPECT_TRUE(wntest::runMainUntil([&] { return calls.load() > 0; }, 10s));
    platform::globalQueue().waitIdle();
    EXPECT_EQ(calls, 1);
    for (const auto& entry : settings) standard.remove(entry.first);
}

TEST_F(WNArtworkRetrieverTest, AFailingLookupCompletesWithNone) {
    WNDataRetriever withoutDatabase;  // every copy query throws a programming error
    std::atomic<int> calls{0};
    // The search is allowed, yet the error from the copy query ends the lookup with no artwork
    // rather than escaping or losing the completion.
    retriever().retrieveArtworkDataForSongProxy(*proxy("band", "album", "song"), withoutDatabase,
                                                browser_, "OWN", true, [&](auto artwork) {
                                                    EXPECT_FALSE(artwork.has_value());
                                                    ++calls;
                                                });
    // Stopping straight after the start may overtake the lookup or not; the outcome must be the
    // same, one completion without artwork.
    retriever().stopLookups();
    // The main queue isn't served here, so the completion must run on the global queue for the
    // count below to hold. The wait also keeps the local objects alive until the lookup is done
    // with them.
    platform::globalQueue().waitIdle();
    EXPECT_EQ(calls, 1);
}

TEST(WNArtworkRetrieverReplies, OnlyA200PictureWithinTheLimitsCounts) {
    // The default limits, which the cases below probe at their edges: 8192 x 2048 is 16,777,216
    // pixels and passes, while one more row gives 16,785,408 and fails. 8193 x 10 is few pixels
    // but one side is too long.
    WNArtworkRetriever::Limits limits;
    // The error text is separate from the status: a reply with status 200 and a valid picture is
    // still refused when an error is set.
    auto response = [](long status, std::string body, std::string error = "") {
        platform::HttpClientResponse r;
        r.status = status;
        r.body = std::move(body);
        r.error = std::move(error);
        return r;
    };
    struct Case {
        const char* what;
        platform::HttpClientResponse reply;
        bool art;
    } cases[] = {
        {"a PNG", response(200, pngOfSize(8192, 2048)), true},
        {"a side above 8192", response(200, pngOfSize(8193, 10)), false},
        {"above 16 M pixels", response(200, pngOfSize(8192, 2049)), false},
        {"a picture under another status", response(203, pngOfSize(10, 10)), false},
        {"a transport error", response(200, pngOfSize(10, 10), "Timeout was reached"), false},
        {"text", response(200, "hello"), false},
    };
    for (const auto& c : cases) {
        // Calls the reply check directly, without a server or a queue, so status, error and size
        // can be combined freely.
        EXPECT_EQ(WNArtworkRetriever::artworkFromReply(c.reply, limits).has_value(), c.art)
            << c.what;
    }
}

}  // namespace
