/*
 * These tests run WNAudioRetriever against a local HTTP server whose handler picks its reply from
 * the request target, so the songID in the URL selects the scenario. Each test starts a download
 * with a callback that writes into a local variable, then runs the main queue with runMainUntil
 * until that variable shows the outcome. Downloads to memory hand over a shared string, and
 * downloads to a file hand over a path. Because completions are expected on the main queue, the
 * test thread has to keep that queue running, and the recorded variables have to outlive the
 * callback.
 */
#include "app/WNAudioRetriever.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/Song.h"
#include "platform/Paths.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolders.h"
#include "support/TestSupport.h"

namespace {

using wntest::LoopbackHttpServer;

// One in-memory outcome. A null bytes pointer means failure, and error then holds the reason.
struct Result {
    bool done = false;
    bool onMain = false;
    std::shared_ptr<const std::string> bytes;
    std::string error;
};

// The callback keeps a reference to r, so r must stay alive until the completion has run. The
// thread is checked inside the callback because that is the only place where it shows who made the
// call.
WNAudioRetriever::Completion recordInto(Result& r) {
    return [&r](std::shared_ptr<const std::string> bytes, const std::string& error) {
        r.done = true;
        r.onMain = platform::mainQueue().isMainThread();
        r.bytes = std::move(bytes);
        r.error = error;
    };
}

// The handler has no branch for "empty", so that request gets a reply whose body was never set,
// and the retriever must report it as a failure.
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
        // The connection is dropped instead of answered. The wording of that error is left open
        // further down.
        if (r.target == "/?songID=hangup.mp3") reply.hangUp = true;
        if (r.target == "/?songID=slow.mp3") {
            reply.body = std::string(900, 'x');  // under the cap, 3 s at this pace
            reply.bytesPerSecond = 300;
        }
        return reply;
    });
    WNAudioRetriever::Limits limits;
    // The cap separates two failures: 2000 bytes for "huge" go over 1000, while 900 bytes for
    // "slow" stay under it and can fail only for their speed.
    limits.maxBytes = 1000;
    // At 300 bytes per second "slow" stays far below 8000, so the one-second limit runs out before
    // the 3 seconds its body needs.
    limits.lowSpeedBytesPerSecond = 8000;
    limits.lowSpeedTime = std::chrono::seconds(1);
    WNAudioRetriever retriever(limits);
    // This makes the test thread the main thread, which is what onMain is compared with in the
    // callback.
    platform::mainQueue().adoptCallingThread();

    // An empty bytes option marks a case that must fail. The error is then only a part of the
    // expected message, not the whole of it.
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
        // This is no race: the completion is due on this same thread and can run only once
        // runMainUntil works through the queue.
        EXPECT_FALSE(r.done);
        ASSERT_TRUE(wntest::runMainUntil([&] { return r.done; }, std::chrono::seconds(10)));
        EXPECT_TRUE(r.onMain);
        if (c.bytes) {
            // This stops the test before the next line would dereference a null pointer.
            ASSERT_TRUE(r.bytes);
            EXPECT_EQ(*r.bytes, *c.bytes);
        } else {
            EXPECT_FALSE(r.bytes);
            EXPECT_FALSE(r.error.empty());
            // For "hangup" the expected text is empty and find returns 0, so the check before this
            // one, that there is some message, is what counts there.
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
    }
}

// The calls come from a second thread, so a completion on the caller can be told apart from one on
// the main thread.
TEST(WNAudioRetriever, WithoutASongOrAURLItAnswersAtOnceOnTheCallingThread) {
    std::thread caller([] {
        auto& retriever = WNAudioRetriever::sharedWNAudioRetriever();
        for (bool withSong : {true, false}) {
            Result r;
            // Each pass leaves out exactly one argument: the first has a song and no URL, the
            // second a URL and no song.
            std::optional<std::string> url;
            if (!withSong) url = "http://127.0.0.1:9/?songID=x.mp3";
            retriever.retrieveAudioDataForSong(withSong ? Song::song() : nullptr, url,
                                               recordInto(r));
            // Nothing has run the main queue here, so done can be true only if the completion ran
            // inside the call itself.
            EXPECT_TRUE(r.done);
            EXPECT_FALSE(r.onMain);
            EXPECT_FALSE(r.bytes);
        }
    });
    caller.join();
}

// The slow request is started first but answered after 300 ms, the fast one after 10 ms, so the
// order of starting and the order of finishing differ. The server must handle requests
// concurrently, or the fast reply would wait behind the slow one.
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
                // A failed download adds nothing, so the wait for two entries below cannot be met
                // by an error.
                if (bytes) order.push_back(id);
            });
    }
    ASSERT_TRUE(wntest::runMainUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

std::shared_ptr<Song> songWithID(const std::string& id) {
    auto song = Song::song();
    song->setSongID(id);
    return song;
}

// One download to a file. The path is empty on failure, and error then holds the reason.
struct FileResult {
    bool done = false;
    bool onMain = false;
    std::optional<std::string> path;
    std::string error;
};

// As with recordInto, r is held by reference and must outlive the completion.
WNAudioRetriever::FileCompletion recordFileInto(FileResult& r) {
    return [&r](std::optional<std::string> path, const std::string& error) {
        r.done = true;
        r.onMain = platform::mainQueue().isMainThread();
        r.path = std::move(path);
        r.error = error;
    };
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so they are sorted to compare with
    // a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// The name is a dot, the cleaned ID and ".mp3". Slashes and control characters, 0x7f included,
// each become one underscore, while dots are kept: "../../etc/passwd" gives
// "..._.._etc_passwd.mp3", a single path component. The ID part is cut at 200 characters, so 300
// of them give a name of 1 + 200 + 4 = 205.
TEST(WNAudioRetriever, TemporaryFileNamesAreSafe) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ABC-123", ".ABC-123.mp3"},
        {"../../etc/passwd", "..._.._etc_passwd.mp3"},
        {"..", "....mp3"},
        {"line\nbreak\x7f", ".line_break_.mp3"},
        {"", "..mp3"},
        {std::string(300, 'x'), "." + std::string(200, 'x') + ".mp3"},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(WNAudioRetriever::temporaryFileNameForSongID(id), name) << id;
}

// The cases build on each other through the one retriever. Each success must leave its own file as
// the only one in the folder, and each failure must leave the last good file there with nothing
// beside it.
TEST(WNAudioRetriever, ASongDownloadedToAFileReplacesTheFileBefore) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        if (r.target == "/?songID=one.mp3") reply.body = "first song";
        if (r.target == "/?songID=two.mp3") reply.body = "second song";
        if (r.target == "/?songID=missing.mp3") {
            reply.status = 404;
            reply.body = "not found";
        }
        if (r.target == "/?songID=huge.mp3") reply.body = std::string(2000, 'x');
        return reply;
    });
    WNAudioRetriever::Limits limits;
    limits.maxBytes = 1000;
    WNAudioRetriever retriever(limits);
    platform::mainQueue().adoptCallingThread();
    const std::string folderRoot =
        platform::joinPath(platform::temporaryDirectory(), WNAudioRetriever::kTemporaryFolderName);

    // Song id, what the URL asks for -> the file's name and contents, or
    // the failure; the folder's names afterwards.
    struct Case {
        // The ID names the file and asked goes into the URL, so "../two" can test the file name
        // while the server sees a plain request.
        std::string id, asked;
        std::optional<std::string> contents;
        std::string error;
        std::vector<std::string> folder;
    };
    // This lives outside the loop because a failed case has no path to take the folder from; it
    // uses the one from the last success. The first case must therefore succeed.
    std::string folder;
    for (const auto& c : {Case{"one", "one", "first song", "", {".one.mp3"}},
                          Case{"../two", "two", "second song", "", {"..._two.mp3"}},
                          Case{"missing", "missing", {}, "status 404", {"..._two.mp3"}},
                          Case{"huge", "huge", {}, "too large", {"..._two.mp3"}},
                          Case{"empty", "empty", {}, "empty reply", {"..._two.mp3"}}}) {
        SCOPED_TRACE(c.id);
        FileResult r;
        retriever.retrieveAudioForSong(
            songWithID(c.id), server.baseURL() + "?songID=" + c.asked + ".mp3", recordFileInto(r));
        EXPECT_FALSE(r.done);
        ASSERT_TRUE(wntest::runMainUntil([&] { return r.done; }, std::chrono::seconds(10)));
        EXPECT_TRUE(r.onMain);
        if (c.contents) {
            ASSERT_TRUE(r.path) << r.error;
            auto path = std::filesystem::path(*r.path);
            EXPECT_EQ(path.filename().string(), WNAudioRetriever::temporaryFileNameForSongID(c.id));
            folder = path.parent_path().string();
            // The file lies two levels below the temporary directory's shared name: root, then a
            // folder of the retriever's own, then the song.
            EXPECT_EQ(path.parent_path().parent_path().string(), folderRoot);
            // The folder must grant read, write and search to its owner and nothing to group or
            // others.
            EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all);
            // The contents are read in the same pass, since the next successful download removes
            // this file.
            EXPECT_EQ(wntest::readFile(*r.path), *c.contents);
        } else {
            EXPECT_FALSE(r.path);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(namesIn(folder), c.folder);
    }
    // Without a song or a URL: at once, with none.
    for (bool withSong : {true, false}) {
        FileResult r;
        std::optional<std::string> url;
        if (!withSong) url = server.baseURL() + "?songID=one.mp3";
        retriever.retrieveAudioForSong(withSong ? songWithID("one") : nullptr, url,
                                       recordFileInto(r));
        // The queue is not run in between, so the completion must have come from within the call.
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.path);
    }
}

// Another local user made the shared folder "Wavenest Audio" first (closed
// to everybody else): this user's downloads still work, in a folder of its
// own, and nothing of it goes into the other user's folder.
TEST(WNAudioRetriever, AnotherUsersAudioFolderDoesNotStopThisUsersDownloads) {
    if (!wntest::canActAsOtherUser()) GTEST_SKIP() << "acting as a second user needs root";
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = "the song";
        return reply;
    });
    WNAudioRetriever retriever;
    platform::mainQueue().adoptCallingThread();
    wntest::TemporaryFolders folders;
    // This is the folder the other user takes first. It must still be empty at the end.
    const std::string theirs = folders.tmp() + "/" + WNAudioRetriever::kTemporaryFolderName;
    ASSERT_TRUE(folders.takeAsOtherUser(WNAudioRetriever::kTemporaryFolderName));

    // The second download shows that the user's own folder also works when it already exists.
    for (const char* id : {"one", "two"}) {
        SCOPED_TRACE(id);
        FileResult r;
        retriever.retrieveAudioForSong(songWithID(id), server.baseURL() + "?songID=x.mp3",
                                       recordFileInto(r));
        ASSERT_TRUE(wntest::runMainUntil([&] { return r.done; }, std::chrono::seconds(10)));
        ASSERT_TRUE(r.path) << r.error;
        EXPECT_EQ(wntest::readFile(*r.path), "the song");
        // <this user's own "Wavenest Audio">/<this process's folder>/<song>
        auto folder = std::filesystem::path(*r.path).parent_path();
        EXPECT_EQ(folder.parent_path().string(),
                  folders.run() + "/" + WNAudioRetriever::kTemporaryFolderName);
        for (const auto& f : {folder, folder.parent_path()}) {
            // lstat does not follow links, so a symbolic link in place of a folder would be
            // examined itself instead of its target.
            struct stat st {};
            ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_uid, ::geteuid()) << f;
            // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so the
            // mode must be exactly 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

TEST(WNAudioRetriever, ACancelledDownloadStopsAndClosesItsConnection) {
    // Two minutes of song at this pace: only a cancel ends it sooner.
    LoopbackHttpServer server(
        [](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply reply;
            // 8 MiB at 64 KiB per second takes 128 seconds, well beyond the 30 seconds allowed
            // below.
            reply.body = std::string(size_t{8} << 20, 'x');
            reply.bytesPerSecond = 64u << 10;
            return reply;
        },
        /*concurrent=*/true);
    WNAudioRetriever retriever;
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "into a file" : "into memory");
        // Both passes share the server, so its counters are noted first and later compared with
        // these values.
        size_t requests = server.requests().size();
        size_t cut = server.repliesCutShort();
        Result r;
        FileResult f;
        auto url = server.baseURL() + "?songID=slow.mp3";
        // Both calls return a shared flag that the caller sets to cancel. Only one of r and f is
        // ever filled in a pass, which is why the checks below can combine them.
        auto cancel =
            toFile ? retriever.retrieveAudioForSong(songWithID("slow"), url, recordFileInto(f))
                   : retriever.retrieveAudioDataForSong(songWithID("slow"), url, recordInto(r));
        ASSERT_TRUE(cancel);
        // Cancelling only after the request has arrived makes sure that a running transfer is
        // stopped, not one that has yet to connect.
        ASSERT_TRUE(wntest::runMainUntil([&] { return server.requests().size() > requests; }));
        cancel->store(true);
        // A cancelled download still calls its completion, once the queue runs, with an error and
        // no result.
        ASSERT_TRUE(
            wntest::runMainUntil([&] { return r.done || f.done; }, std::chrono::seconds(30)));
        EXPECT_FALSE(r.bytes);
        EXPECT_FALSE(f.path);
        EXPECT_NE((r.error + f.error).find("cancelled"), std::string::npos) << r.error << f.error;
        // The server may notice the closed connection later than the client reports the cancel, so
        // this has a wait of its own.
        EXPECT_TRUE(wntest::runMainUntil([&] { return server.repliesCutShort() > cut; },
                                         std::chrono::seconds(30)))
            << "the server went on sending";
        EXPECT_EQ(retriever.bytesHeld(), 0u);
    }
}

TEST(WNAudioRetriever, TheBytesHeldByDownloadsAreBoundedInTotal) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        // The last four characters are ".mp3", so the fifth from the end is the one-letter ID: "a"
        // gets a body of 1000 times 'a'.
        reply.body = std::string(1000, r.target[r.target.size() - 5]);
        return reply;
    });
    WNAudioRetriever::Limits limits;
    limits.maxBytes = 1000;
    // One song of exactly 1000 bytes is within both limits, but a second would bring the total to
    // 2000, over 1500.
    limits.maxTotalBytes = 1500;
    WNAudioRetriever retriever(limits);
    // Returning r by value passes on its shared pointer, so the caller decides how long the song's
    // bytes count as held.
    auto fetch = [&](const std::string& id) {
        Result r;
        retriever.retrieveAudioDataForSong(
            Song::song(), server.baseURL() + "?songID=" + id + ".mp3", recordInto(r));
        EXPECT_TRUE(wntest::runMainUntil([&] { return r.done; }, std::chrono::seconds(10)));
        return r;
    };
    Result a = fetch("a");
    ASSERT_TRUE(a.bytes) << a.error;
    EXPECT_EQ(*a.bytes, std::string(1000, 'a'));
    EXPECT_EQ(retriever.bytesHeld(), 1000u) << "held while the song is held";
    // A second whole song does not fit beside it.
    Result b = fetch("b");
    EXPECT_FALSE(b.bytes);
    EXPECT_NE(b.error.find("too much audio"), std::string::npos) << b.error;
    EXPECT_EQ(retriever.bytesHeld(), 1000u) << "the refused download gave its part back";
    // Once the first is let go, there is room again.
    a.bytes.reset();
    // The count is waited for, not read once, so it may drop a little after the pointer is let go.
    ASSERT_TRUE(wntest::runMainUntil([&] { return retriever.bytesHeld() == 0; }));
    Result c = fetch("c");
    ASSERT_TRUE(c.bytes) << c.error;
    EXPECT_EQ(*c.bytes, std::string(1000, 'c'));
}

}  // namespace
