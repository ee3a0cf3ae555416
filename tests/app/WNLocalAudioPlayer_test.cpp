// The local audio player end to end: songs downloaded from a loopback song
// server, decoded for real and captured by a file sink in real time; the
// capture is checked for its tone and level.
#include "app/WNLocalAudioPlayer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/AudioFileType.h"
#include "platform/MusicTagReader.h"
#include "platform/RunLoop.h"
#include "support/AudioCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using wntest::LoopbackHttpServer;

constexpr char kOwner[] = "OWNER-SERVICE-ID";

// Waits for a condition; generous, as the audio runs in real time on a
// machine that may be busy. Not a time limit on the player.
bool until(const std::function<bool()>& condition) {
    return wntest::runMainUntil(condition, std::chrono::seconds(30));
}

// Serves fixture files as an owner's control service does ("GET
// /?songID=<id>.mp3"), each connection on its own thread; a song may be
// held back for a while.
class SongServer {
  public:
    SongServer()
        : server_([this](const LoopbackHttpServer::Request& r) { return answer(r); },
                  /*concurrent=*/true) {}

    void add(const std::string& id, std::string bytes,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0),
             size_t bytesPerSecond = 0) {
        std::lock_guard lock(mutex_);
        songs_[id] = {std::move(bytes), delay, bytesPerSecond};
    }
    std::string baseURL() const { return server_.baseURL(); }
    size_t requestCount() const { return server_.requests().size(); }
    size_t answeredCount() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    // Songs whose sending stopped because the player closed the connection.
    size_t cutShortCount() const { return server_.repliesCutShort(); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }

  private:
    LoopbackHttpServer::Reply answer(const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        auto params = QXString::URLParameters(r.target.substr(r.target.find('?') + 1));
        std::string id = params.count("songID") ? params["songID"] : "";
        if (id.size() > 4) id.resize(id.size() - 4);  // ".mp3"
        std::lock_guard lock(mutex_);
        ++answered_;
        auto it = songs_.find(id);
        if (r.target.rfind("/?songID=", 0) != 0 || it == songs_.end()) {
            reply.status = 404;
            reply.body = "not found";
            return reply;
        }
        reply.body = it->second.bytes;
        reply.delay = it->second.delay;
        reply.bytesPerSecond = it->second.bytesPerSecond;
        return reply;
    }

    struct Served {
        std::string bytes;
        std::chrono::milliseconds delay;
        size_t bytesPerSecond;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Served> songs_;
    size_t answered_ = 0;
    LoopbackHttpServer server_;
};

// A song of that title, document id and owner.
std::shared_ptr<Song> songAt(const std::string& title, const std::string& songID,
                             const std::string& serviceID) {
    auto s = Song::song();
    s->setTitle(title);
    s->setSongID(songID);
    s->setServiceID(serviceID);
    return s;
}

std::shared_ptr<Song> proxyNamed(const std::string& title) {
    auto p = Song::song();
    p->setArtist("tone artist");
    p->setAlbum("tone album");
    p->setTitle(QXUnicode::lowercase(title));
    return p;
}

// The frames of an MP3 file of MPEG-1 Layer III (as the fixtures are
// made), from the end of its ID3v2 tag on, each with its header.
std::vector<std::string> mpegFrames(const std::string& mp3) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(mp3[i]); };
    size_t at = 0;
    if (mp3.compare(0, 3, "ID3") == 0)
        at = 10 + ((size_t{byte(6)} << 21) | (size_t{byte(7)} << 14) | (size_t{byte(8)} << 7) |
                   size_t{byte(9)});
    static const int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kRates[] = {44100, 48000, 32000};
    std::vector<std::string> frames;
    while (at + 4 <= mp3.size()) {
        const int bitrate = byte(at + 2) >> 4, rate = (byte(at + 2) >> 2) & 3;
        if (byte(at) != 0xFF || (byte(at + 1) & 0xFE) != 0xFA || bitrate == 0 || bitrate == 15 ||
            rate == 3)
            break;
        size_t length = 144 * kKbps[bitrate] * 1000 / kRates[rate] + ((byte(at + 2) >> 1) & 1);
        frames.push_back(mp3.substr(at, length));
        at += length;
    }
    return frames;
}

// A small ID3v2.3 tag: a title frame.
std::string id3Tag() {
    const std::string title = std::string("TIT2\0\0\0\x06\0\0\0", 11) + "Tone!";
    return std::string("ID3\x03\0\0\0\0\0", 9) + static_cast<char>(title.size()) + title;
}

class FakeDelegate : public WNLocalAudioPlayerDelegate {
  public:
    std::string baseURL;
    std::map<std::string, std::shared_ptr<Song>> concrete;  // proxy dictionary text -> song
    std::deque<std::shared_ptr<Song>> randomProxies;

    std::optional<std::string> audioPlayerURLStringForControlServiceWithID(
        WNAbstractLocalPlayer&, const std::string& serviceID) override {
        if (serviceID != kOwner) return std::nullopt;
        return baseURL;
    }
    std::shared_ptr<Song> audioPlayerConcreteSongForSongProxy(
        WNAbstractLocalPlayer&, const std::shared_ptr<Song>& proxy) override {
        auto it = concrete.find(proxy->proxyDictionary().dump());
        return it == concrete.end() ? nullptr : it->second;
    }
    std::shared_ptr<Song> randomSongProxyForAudioPlayer(WNAbstractLocalPlayer&) override {
        if (randomProxies.empty()) return nullptr;
        auto p = randomProxies.front();
        randomProxies.pop_front();
        return p;
    }
};

class LocalAudioPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        WN_MAKE_PLAY_FIXTURES(dir_.file("fixtures"));
        setenv("WAVENEST_AUDIO_SINK", wntest::captureSinkDescription(capture_).c_str(), 1);
        delegate_.baseURL = server_.baseURL();
        player_.setDelegate(&delegate_);
        // Titles name the tone; "ext" picks the container.
        addSong("A440", "tone-440");
        addSong("E660", "tone-660");
        addSong("A880", "tone-880");
        addSong("Two Tone", "two-tone", ".mp3");
        addSong("Garbage", "garbage", ".mp3");
        addSong("No Moov", "no-moov", ".m4a");
    }
    void TearDown() override { unsetenv("WAVENEST_AUDIO_SINK"); }

    void addSong(const std::string& title, const std::string& file, std::string ext = "") {
        for (std::string e : {".mp3", ".m4a"}) {
            if (!ext.empty() && e != ext) continue;
            auto s = Song::song();
            s->setTitle(title);
            s->setArtist("Tone Artist");
            s->setAlbum("Tone Album");
            s->setSongID(file + e);
            s->setServiceID(kOwner);
            server_.add(file + e, wntest::readFile(dir_.file("fixtures/" + file + e)));
            songs_[title + e] = s;
        }
    }
    // Which container a proxy's concrete song comes in.
    void useContainer(const std::string& ext) {
        for (const auto& [key, song] : songs_) {
            if (key.size() > 4 && key.compare(key.size() - 4, 4, ext) == 0)
                delegate_.concrete[proxyNamed(*song->title())->proxyDictionary().dump()] = song;
        }
    }
    std::shared_ptr<Song> song(const std::string& titleAndExt) { return songs_.at(titleAndExt); }
    std::string fixture(const std::string& file) {
        return wntest::readFile(dir_.file("fixtures/" + file));
    }
    // The first `n` frames of tone-440.mp3 (its first one is the encoder's
    // information frame).
    std::string frames(size_t n) {
        auto all = mpegFrames(fixture("tone-440.mp3"));
        EXPECT_GE(all.size(), n);
        std::string out;
        for (size_t i = 0; i < n && i < all.size(); ++i) out += all[i];
        return out;
    }

    json record() const { return *player_.stateDictionary(); }
    std::string title() const { return record().value("title", std::string("")); }
    std::string state() const { return record().value("state", std::string("")); }
    uint64_t captureSize() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(capture_, ec);
        return ec ? 0 : n;
    }
    // Waits until a new download has been asked for and its song plays.
    bool waitForNewSong(size_t requestsBefore, const std::string& expectedTitle) {
        return until([&] {
            return server_.requestCount() > requestsBefore && state() == "play" &&
                   title() == expectedTitle;
        });
    }
    // Waits until `seconds` of audio have been captured from byte `from` on.
    bool captured(uint64_t from, double seconds) {
        uint64_t want = from + static_cast<uint64_t>(seconds * wntest::kCaptureBytesPerSecond);
        return until([&] { return captureSize() >= want; });
    }
    // The windows of the `seconds` of audio captured from byte `from` on
    // (waited for), and of nothing captured later: on a busy machine the
    // analysis may start seconds later, with the next song playing.
    std::vector<wntest::ToneWindow> heard(uint64_t from, double seconds) {
        EXPECT_TRUE(captured(from, seconds)) << "the capture stopped growing";
        auto windows = wntest::analyseCapture(capture_, from);
        std::erase_if(windows, [&](const wntest::ToneWindow& w) {
            return w.start + kWindowSeconds > seconds + 1e-6;
        });
        if (!windows.empty()) windows.erase(windows.begin());  // may straddle a change
        return windows;
    }
    // The windows of `seconds` of audio captured from now on.
    std::vector<wntest::ToneWindow> listen(double seconds) { return heard(captureSize(), seconds); }
    double toneNow() { return wntest::medianOf(listen(0.75)).freq; }

    static constexpr double kWindowSeconds = 0.25;  // analyseCapture's default

    wntest::TempDir dir_;
    std::string capture_ = dir_.file("capture.raw");
    SongServer server_;
    FakeDelegate delegate_;
    std::map<std::string, std::shared_ptr<Song>> songs_;
    WNLocalAudioPlayer player_;
    wntest::LogCapture log_;
};

TEST_F(LocalAudioPlayer, AFreshPlayerReportsExactlyTheIdleRecord) {
    EXPECT_EQ(player_.stateDictionary()->dump(),
              R"({"hasNextSong":false,"shuffle":false,"state":"idle","volume":0.7})");
}

TEST_F(LocalAudioPlayer, PlaysTheSongsToneAndReportsItWhilePlayingAndPaused) {
    useContainer(".mp3");
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("A440"), proxyNamed("E660"), proxyNamed("A880")});
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    // Analysed after the step to the next song, which must come while
    // A440 still plays.
    uint64_t from = captureSize();
    ASSERT_TRUE(captured(from, 0.75));
    player_.advanceToNextSong();
    EXPECT_NEAR(wntest::medianOf(heard(from, 0.75)).freq, 440, 10);
    ASSERT_TRUE(waitForNewSong(before + 1, "E660"));
    // Read as soon as the song plays: it lasts 8 s, and on a busy machine a
    // slower step first may outlast it, leaving the player on the next song
    // or idle, whose records rightly lack a position.
    json r = record();
    EXPECT_EQ(r["state"], "play");
    EXPECT_EQ(r["hasNextSong"], true);
    EXPECT_EQ(r["title"], "E660");
    EXPECT_EQ(r["artist"], "Tone Artist");
    EXPECT_EQ(r["album"], "Tone Album");
    EXPECT_EQ(r["artistAndAlbum"], "Tone Artist - Tone Album");
    EXPECT_EQ(r["songID"], "tone-660.mp3");
    EXPECT_EQ(r["serviceID"], kOwner);
    EXPECT_EQ(r["volume"].dump(), "0.7");
    ASSERT_TRUE(r["duration"].is_number());
    EXPECT_NEAR(r["duration"].get<double>(), 8.0, 0.05);
    ASSERT_TRUE(r["currentTime"].is_number());
    double t0 = r["currentTime"].get<double>();
    // Read without inserting: a record that lacks the key fails the wait.
    ASSERT_TRUE(until([&] {
        json now = record();
        return now.value("title", "") == "E660" && now.contains("currentTime") &&
               now.at("currentTime").get<double>() > t0;
    }));

    // Paused early in the song, before the slow tone analysis: a pause
    // after its end would meet the next song loading, which then plays.
    player_.pause();
    EXPECT_EQ(state(), "pause");
    EXPECT_EQ(title(), "E660");
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
    uint64_t paused = captureSize();
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(captureSize(), paused) << "the capture grew while paused";
    player_.resume();
    EXPECT_EQ(state(), "play");
    EXPECT_TRUE(until([&] { return captureSize() > paused; }));
    EXPECT_NEAR(toneNow(), 660, 10);
}

TEST_F(LocalAudioPlayer, NextPreviousAndShuffleFollowThePlaylist) {
    useContainer(".mp3");
    // Steps: "next", "prev", "seek3" (3 s into the song), "empty" (an
    // empty playlist arrives), "shuffle" (switched on). Expected: the
    // title then playing after a new download, "restart" (same song from
    // its start, no download), "same" (no change) or "idle".
    struct Step {
        std::string op, expect;
    };
    struct Case {
        std::string name;
        std::vector<std::string> playlist;
        std::vector<std::string> randoms;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one song: next stops", {"A440"}, {}, {{"next", "idle"}}},
        {"walks the list and stops past its end",
         {"A440", "E660", "A880"},
         {},
         {{"next", "E660"},
          {"next", "A880"},
          {"prev", "E660"},
          {"next", "A880"},
          {"next", "idle"}}},
        {"previous on the first song before 3 s stops", {"A440", "E660"}, {}, {{"prev", "idle"}}},
        {"previous 3 s into a song restarts it",
         {"A440", "E660"},
         {},
         {{"next", "E660"}, {"seek3", "same"}, {"prev", "restart"}, {"prev", "A440"}}},
        {"shuffle: next takes the random proxy, previous replays it, then stops",
         {"A440", "E660"},
         {"A880"},
         {{"shuffle", "same"}, {"next", "A880"}, {"prev", "A880"}, {"prev", "idle"}}},
        {"shuffle without a random proxy stops",
         {"A440", "E660"},
         {},
         {{"shuffle", "same"}, {"next", "idle"}}},
        {"an empty playlist keeps the song; next then stops",
         {"A440", "E660"},
         {},
         {{"empty", "same"}, {"next", "idle"}}},
        {"identical proxies: the position is the first",
         {"A440", "E660", "A440"},
         {},
         {{"next", "E660"}, {"next", "A440"}, {"next", "E660"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WNLocalAudioPlayer player;
        player.setDelegate(&delegate_);
        auto titleOf = [&] { return player.stateDictionary()->value("title", std::string()); };
        auto stateOf = [&] { return player.stateDictionary()->value("state", std::string()); };
        delegate_.randomProxies.clear();
        for (const auto& t : c.randoms) delegate_.randomProxies.push_back(proxyNamed(t));
        std::vector<std::shared_ptr<Song>> list;
        for (const auto& t : c.playlist) list.push_back(proxyNamed(t));
        size_t requests = server_.requestCount();
        player.handleReceivedPlaylist(list);
        ASSERT_TRUE(until([&] {
            return server_.requestCount() > requests && stateOf() == "play" &&
                   titleOf() == c.playlist.front();
        }));
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.op + " -> " + step.expect);
            std::string before = titleOf();
            requests = server_.requestCount();
            if (step.op == "next") player.advanceToNextSong();
            if (step.op == "prev") player.advanceToPreviousSong();
            if (step.op == "empty") player.handleReceivedPlaylist({});
            if (step.op == "shuffle") player.setShuffle(true);
            if (step.op == "seek3") {
                player.setCurrentTime(3.0f);
                // At once, while the seek may still flush the pipeline: the
                // playing song's record keeps a position.
                auto atSeek = player.stateDictionary();
                ASSERT_TRUE(atSeek && atSeek->contains("currentTime"));
                EXPECT_TRUE(atSeek->at("currentTime").is_number());
                ASSERT_TRUE(until([&] { return player.currentTime() >= 3; }));
            }
            if (step.expect == "idle") {
                ASSERT_TRUE(until([&] { return stateOf() == "idle"; }));
                EXPECT_EQ(player.stateDictionary()->dump(),
                          R"({"hasNextSong":false,"shuffle":)" +
                              std::string(player.shuffle() ? "true" : "false") +
                              R"(,"state":"idle","volume":0.7})");
            } else if (step.expect == "restart") {
                ASSERT_TRUE(until([&] { return player.currentTime() < 2; }));
                EXPECT_EQ(titleOf(), before);
            } else if (step.expect == "same") {
                EXPECT_EQ(titleOf(), before);
                EXPECT_EQ(stateOf(), "play");
            } else {
                ASSERT_TRUE(until([&] {
                    return server_.requestCount() > requests && stateOf() == "play" &&
                           titleOf() == step.expect;
                }));
            }
            bool downloads =
                step.expect != "idle" && step.expect != "same" && step.expect != "restart";
            EXPECT_EQ(server_.requestCount(), requests + (downloads ? 1 : 0));
        }
    }
}

TEST_F(LocalAudioPlayer, HasNextSongIsFalseOnlyOnTheLastSong) {
    useContainer(".mp3");
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("A440")});
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    EXPECT_EQ(record()["hasNextSong"], false);
    player_.handleReceivedPlaylist({proxyNamed("A440"), proxyNamed("E660")});
    ASSERT_TRUE(waitForNewSong(before + 1, "A440"));
    EXPECT_EQ(record()["hasNextSong"], true);
}

TEST_F(LocalAudioPlayer, PutStateSetsVolumeShuffleAndPosition) {
    useContainer(".mp3");
    delegate_.concrete[proxyNamed("Two Tone")->proxyDictionary().dump()] = song("Two Tone.mp3");
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("Two Tone")});
    ASSERT_TRUE(waitForNewSong(before, "Two Tone"));
    auto loud = wntest::medianOf(listen(0.75));
    EXPECT_NEAR(loud.freq, 440, 10);

    // Paused, so that the position stands still while shuffle changes.
    player_.pause();
    json r0 = record();
    player_.setStateDictionary(json{{"shuffle", true}});
    json r1 = record();
    EXPECT_EQ(r1["shuffle"], true);
    for (const char* key : {"volume", "state", "title", "hasNextSong", "currentTime"})
        EXPECT_EQ(r1[key], r0[key]) << key;
    player_.resume();

    player_.setStateDictionary(json{{"volume", 0.25}});
    EXPECT_EQ(record()["volume"].dump(), "0.25");
    auto soft = wntest::medianOf(listen(0.75));
    EXPECT_NEAR(soft.rms / loud.rms, 0.25 / 0.7, 0.1 * 0.25 / 0.7);

    // The second tone starts at 10 s.
    player_.setStateDictionary(json{{"volume", 9}, {"currentTime", 12.0}});
    EXPECT_EQ(record()["volume"].dump(), "1.0");
    EXPECT_NEAR(toneNow(), 880, 10);
    EXPECT_GE(player_.currentTime(), 12);
}

class LocalAudioPlayerContainers : public LocalAudioPlayer,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(LocalAudioPlayerContainers, TheEndOfASongPlaysTheNextAndTheLastOneEndsIdle) {
    useContainer(GetParam());
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("A440"), proxyNamed("E660")});
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    EXPECT_NEAR(toneNow(), 440, 10);
    player_.setCurrentTime(7.5f);
    ASSERT_TRUE(waitForNewSong(before + 1, "E660"));
    EXPECT_NEAR(toneNow(), 660, 10);
    player_.setCurrentTime(7.5f);
    ASSERT_TRUE(until([&] { return state() == "idle"; }));
    EXPECT_EQ(server_.requestCount(), before + 2);
}

INSTANTIATE_TEST_SUITE_P(MP3AndM4A, LocalAudioPlayerContainers, ::testing::Values(".mp3", ".m4a"),
                         [](const auto& info) { return std::string(info.param).substr(1); });

TEST_F(LocalAudioPlayer, TheLastPlayCommandWinsOverASlowerEarlierDownload) {
    server_.add("tone-440.mp3", wntest::readFile(dir_.file("fixtures/tone-440.mp3")),
                std::chrono::milliseconds(1000));
    player_.cacheAndPlaySong(song("A440.mp3"));
    player_.cacheAndPlaySong(song("E660.mp3"));
    ASSERT_TRUE(until([&] { return state() == "play"; }));
    EXPECT_EQ(title(), "E660");
    // Two seconds of audio: the slow download has long ended meanwhile
    // (cancelled by the newer command, or finished if the cancel came too
    // late for it; either way it must not take over).
    uint64_t from = captureSize();
    ASSERT_TRUE(until([&] { return captureSize() >= from + 2 * wntest::kCaptureBytesPerSecond; }));
    EXPECT_EQ(title(), "E660");
    for (const auto& w : wntest::analyseCapture(capture_)) EXPECT_GT(w.freq, 600) << w.start;
}

TEST_F(LocalAudioPlayer, TheEndOfTheOldSongDoesNotCancelANewerPlayStillLoading) {
    size_t before = server_.requestCount();
    player_.playSong(song("A440.mp3"));
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    // The new song's owner holds it back well past the old song's end.
    server_.add("tone-660.mp3", wntest::readFile(dir_.file("fixtures/tone-660.mp3")),
                std::chrono::milliseconds(6000));
    player_.setCurrentTime(7.5f);
    ASSERT_TRUE(until([&] { return player_.currentTime() >= 7; }));
    player_.playAudioAtURL(server_.baseURL() + "/?songID=tone-660.mp3.mp3", song("E660.mp3"));
    // The old song ends meanwhile: it stops, and nothing else is asked for.
    ASSERT_TRUE(until([&] { return state() != "play"; }));
    EXPECT_EQ(state(), "pause");
    EXPECT_EQ(title(), "A440");
    ASSERT_TRUE(until([&] { return state() == "play" && title() == "E660"; }));
    EXPECT_NEAR(toneNow(), 660, 10);
    EXPECT_EQ(server_.requestCount(), before + 2);
}

TEST_F(LocalAudioPlayer, AfterARefusedPlayTheEndOfTheSongStillMovesThePlaylistOn) {
    useContainer(".mp3");
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("A440"), proxyNamed("E660")});
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    player_.setCurrentTime(7.0f);
    size_t lines = log_.lines().size();
    player_.cacheAndPlaySong(song("Garbage.mp3"));
    ASSERT_TRUE(until([&] { return log_.lines().size() > lines; }));
    EXPECT_EQ(state(), "pause");
    // Nothing newer is loading: once resumed, A440's end plays the next song.
    player_.resume();
    ASSERT_TRUE(waitForNewSong(before + 2, "E660"));
}

TEST_F(LocalAudioPlayer, UnplayableSongsAreReportedAndTheOldSongStays) {
    useContainer(".mp3");
    size_t before = server_.requestCount();
    player_.handleReceivedPlaylist({proxyNamed("A440")});
    ASSERT_TRUE(waitForNewSong(before, "A440"));

    auto unknown = songAt("Gone", "no-such-song", kOwner);
    auto unreachable = songAt("Elsewhere", "tone-660.mp3", "ANOTHER-INSTANCE");
    // A play fails one way whatever its cause: refused for its type (before
    // or after the first bytes), undecodable, not found, no owner. The song
    // it interrupted stays current, stopped; each case starts from it
    // playing.
    auto id3TwoFramesThenFlac = songAt("Two Frames Then FLAC", "two-frames-flac.mp3", kOwner);
    server_.add("two-frames-flac.mp3", id3Tag() + frames(2) + fixture("foreign.flac"));
    for (const auto& [s, logged] : std::vector<std::pair<std::shared_ptr<Song>, std::string>>{
             {song("Garbage.mp3"), "playSong failed: song.mp3 (40000 bytes): not MPEG"},
             {id3TwoFramesThenFlac, "not MPEG audio or an MPEG-4 file"},
             {song("No Moov.m4a"), "playSong failed: "},
             {unknown, "playSong failed: status 404"},
             {unreachable, "playSong failed: the owner of the song cannot"}}) {
        SCOPED_TRACE(*s->title());
        player_.resume();
        ASSERT_EQ(state(), "play");
        size_t lines = log_.lines().size();
        player_.cacheAndPlaySong(s);
        ASSERT_TRUE(until([&] { return log_.lines().size() > lines; }));
        EXPECT_NE(log_.lines().back().find(logged), std::string::npos) << log_.lines().back();
        EXPECT_EQ(title(), "A440");
        EXPECT_EQ(state(), "pause");
    }
    // A proxy without an album names no song: nothing is asked for.
    auto partial = Song::song();
    partial->setArtist("tone artist");
    size_t requests = server_.requestCount();
    player_.handleReceivedPlaylist({partial});
    player_.advanceToNextSong();
    EXPECT_EQ(server_.requestCount(), requests);
    EXPECT_EQ(state(), "idle");
}

TEST_F(LocalAudioPlayer, TheImportListsAFileExactlyWhenThePlayerCanPlayIt) {
    // MPEG frame headers in a row make MPEG audio for the player only when
    // there are five, or a shorter run ends the file (tags aside).
    const std::string tag = id3Tag();
    const std::string flac = fixture("foreign.flac");
    const std::string id3v1 = "TAG" + std::string(125, '\0');
    struct Case {
        std::string name, bytes;
        bool song;
    };
    const Case cases[] = {
        {"ID3 tag, two frames, a FLAC stream", tag + frames(2) + flac, false},
        {"ID3 tag, four frames, a FLAC stream", tag + frames(4) + flac, false},
        {"two frames, a FLAC stream", frames(2) + flac, false},
        {"one frame", frames(1), false},
        {"ID3 tag, one frame", tag + frames(1), false},
        {"one frame, an ID3v1 tag", frames(1) + id3v1, false},
        {"ID3 tag, five frames, a FLAC stream", tag + frames(5) + flac, true},
        {"five frames, a FLAC stream", frames(5) + flac, true},
        {"two frames", frames(2), true},
        {"ID3 tag, two frames", tag + frames(2), true},
        {"three frames, an ID3v1 tag", frames(3) + id3v1, true},
        {"ID3 tag, three frames, an ID3v1 tag", tag + frames(3) + id3v1, true},
        {"the whole song", fixture("tone-440.mp3"), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file("case-" + std::to_string(++n) + ".mp3");
        wntest::writeFile(path, c.bytes);
        // Listed: the music index's reading of the file.
        std::string skipped;
        auto item = platform::MusicTagReader::readItem(path, skipped);
        ASSERT_TRUE(item.has_value()) << skipped;
        EXPECT_EQ(!item->is_null(), c.song) << "listed";
        EXPECT_EQ(platform::AudioFileType::ofBytes(c.bytes) != platform::AudioFileType::Kind::None,
                  c.song);
        // Played: the player's loading of the file, to the first audio
        // at the output.
        bool done = false;
        std::shared_ptr<platform::AudioMovie> movie;
        std::string error;
        platform::AudioMovie::loadFile(
            path, WNLocalAudioPlayer::kPrerollTimeout,
            [&](std::shared_ptr<platform::AudioMovie> m, const platform::AudioMovie::LoadError& e) {
                movie = std::move(m);
                error = e.text;
                done = true;
            });
        ASSERT_TRUE(until([&] { return done; }));
        EXPECT_EQ(movie != nullptr, c.song) << "played: " << error;
    }
}

// Whether a shared object whose file name contains `name` is mapped into
// this process (GStreamer loads a plugin once it makes one of its elements).
bool libraryLoaded(const std::string& name) {
    return wntest::readFile("/proc/self/maps").find(name) != std::string::npos;
}

TEST_F(LocalAudioPlayer, ForeignTypesAreRefusedBeforeAnyDemuxerAndTheOldSongStays) {
    // The plugins of the foreign types' demuxers and decoders: none may be
    // loaded. (Their tag, parser and libav siblings are loaded by the MP3
    // and M4A played first, which is what an allow-list must withstand.)
    const char* foreignPlugins[] = {"libgstflac.so",   "libgstogg.so",      "libgstopus.so",
                                    "libgstvorbis.so", "libgstmatroska.so", "libgstwavpack.so",
                                    "libgstauparse.so"};
    for (const char* plugin : foreignPlugins)
        ASSERT_FALSE(libraryLoaded(plugin)) << plugin << " was loaded before the test";
    size_t before = server_.requestCount();
    player_.cacheAndPlaySong(song("A440.m4a"));
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    EXPECT_NEAR(toneNow(), 440, 10);
    player_.cacheAndPlaySong(song("E660.mp3"));
    ASSERT_TRUE(waitForNewSong(before + 1, "E660"));
    EXPECT_NEAR(toneNow(), 660, 10);
    uint64_t from = captureSize();

    auto foreign = [&](const std::string& file) {
        auto s = songAt("Foreign " + file, file, kOwner);
        server_.add(file, wntest::readFile(dir_.file("fixtures/" + file)));
        return s;
    };
    const std::string byType = "not MPEG audio or an MPEG-4 file";
    // How the song is asked for: "download" (cacheAndPlaySong, into
    // memory), "playSong" (downloaded into a file), "path" and "url" (a
    // local file handed to playAudioAtURL).
    struct Case {
        std::string file, via, logged;
    };
    const Case cases[] = {
        {"foreign.flac", "download", byType},
        {"foreign.opus", "download", byType},
        {"foreign.mka", "download", byType},
        {"foreign.wv", "download", byType},
        {"foreign.tta", "download", byType},
        {"foreign.aiff", "download", byType},
        {"foreign.au", "download", byType},
        {"foreign.wv", "playSong", byType},
        {"foreign.aiff", "path", byType},
        {"foreign.opus", "url", byType},
        // Past the first-bytes check; refused by the elements allowed.
        {"foreign-mpeg-head.flac", "download", "holds audio/x-flac, not MPEG audio or MPEG-4"},
        {"foreign-opus.m4a", "download", "holds audio/x-opus, not MPEG audio or MPEG-4"},
        {"foreign-mpeg-head.flac", "path", "holds audio/x-flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " by " + c.via);
        auto s = foreign(c.file);
        std::string path = dir_.file("fixtures/" + c.file);
        size_t lines = log_.lines().size();
        if (c.via == "download") player_.cacheAndPlaySong(s);
        if (c.via == "playSong") player_.playSong(s);
        if (c.via == "path") player_.playAudioAtURL(path, s);
        if (c.via == "url") player_.playAudioAtURL("file://" + path, s);
        // Refused, or (wrongly) playing.
        ASSERT_TRUE(until([&] { return log_.lines().size() > lines || title() == s->title(); }));
        // The play commands stopped the old song, and it stays stopped; a
        // file handed to playAudioAtURL alone stops nothing.
        EXPECT_EQ(title(), "E660");
        EXPECT_EQ(state(), c.via == "download" || c.via == "playSong" ? "pause" : "play");
        player_.resume();
        if (log_.lines().size() == lines) {
            ADD_FAILURE() << "not refused";
            continue;
        }
        std::string line = log_.lines().back();
        EXPECT_NE(line.find("playSong failed: "), std::string::npos) << line;
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    }
    EXPECT_NEAR(toneNow(), 660, 10);
    // Not a moment of the foreign songs' 550 Hz was heard.
    for (const auto& w : wntest::analyseCapture(capture_, from)) EXPECT_GT(w.freq, 600) << w.start;
    for (const char* plugin : foreignPlugins) EXPECT_FALSE(libraryLoaded(plugin)) << plugin;
}

// Run by the next test in a process of its own, where GStreamer starts
// with the usual AAC decoder (avdec_aac) ranked out: M4A still plays, by
// another installed AAC decoder.
TEST_F(LocalAudioPlayer, DISABLED_AnM4APlaysWithAnotherAACDecoder) {
    size_t before = server_.requestCount();
    player_.cacheAndPlaySong(song("A440.m4a"));
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    EXPECT_NEAR(toneNow(), 440, 10);
}

TEST(LocalAudioPlayerDecoders, AnM4APlaysWithoutTheUsualAACDecoder) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("GST_PLUGIN_FEATURE_RANK", "avdec_aac:NONE", 1);
        execl("/proc/self/exe", "wn_app_tests", "--gtest_also_run_disabled_tests",
              "--gtest_filter=LocalAudioPlayer.DISABLED_AnM4APlaysWithAnotherAACDecoder",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the M4A did not play (the test's output is above)";
}

TEST_F(LocalAudioPlayer, AnAudioSinkThatDoesNotParseIsAnErrorNotTheDefaultSink) {
    setenv("WAVENEST_AUDIO_SINK", "no-such-sink-element", 1);
    player_.cacheAndPlaySong(song("A440.mp3"));
    ASSERT_TRUE(until([&] { return log_.contains("playSong failed"); }));
    EXPECT_TRUE(log_.contains("no-such-sink-element"));
    EXPECT_EQ(state(), "idle");
}

TEST_F(LocalAudioPlayer, ADownloadThatEndsAfterThePlayerIsGoneDoesNothing) {
    server_.add("garbage.mp3", wntest::readFile(dir_.file("fixtures/garbage.mp3")),
                std::chrono::milliseconds(300));
    {
        WNLocalAudioPlayer player;
        player.setDelegate(&delegate_);
        player.cacheAndPlaySong(song("Garbage.mp3"));
        // Gone while the owner holds its reply back.
        ASSERT_TRUE(until([&] { return server_.answeredCount() == 1; }));
    }
    platform::runMainLoopFor(std::chrono::milliseconds(500));
    EXPECT_FALSE(log_.contains("playSong failed"));
}

TEST_F(LocalAudioPlayer, PlaySongPlaysTheSongFromADownloadedFile) {
    size_t before = server_.requestCount();
    player_.playSong(song("A440.mp3"));
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    EXPECT_EQ(server_.targets().back(), "/?songID=tone-440.mp3.mp3");
    // Played from the file in the temporary folder, not from memory; looked
    // for before the slow tone analysis, while the song surely plays.
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.find("/Wavenest Audio/") != std::string::npos &&
            target.find("/.tone-440.mp3.mp3") != std::string::npos)
            found = true;
    }
    EXPECT_TRUE(found) << "no open file of the song in the temporary folder";
    EXPECT_NEAR(toneNow(), 440, 10);

    // A local file, as a path and as a URL, plays without a download.
    struct Local {
        std::string url, title;
        double tone;
    };
    for (const auto& c : {Local{dir_.file("fixtures/tone-660.mp3"), "E660", 660},
                          Local{"file://" + dir_.file("fixtures/tone-880.m4a"), "A880", 880}}) {
        SCOPED_TRACE(c.url);
        size_t requests = server_.requestCount();
        player_.playAudioAtURL(c.url, song(c.title + (c.tone == 880 ? ".m4a" : ".mp3")));
        ASSERT_TRUE(until([&] { return state() == "play" && title() == c.title; }));
        EXPECT_NEAR(toneNow(), c.tone, 10);
        EXPECT_EQ(server_.requestCount(), requests);
    }
}

TEST_F(LocalAudioPlayer, PlaySongFailuresAreReportedAndTheOldSongStays) {
    size_t before = server_.requestCount();
    player_.playSong(song("A440.mp3"));
    ASSERT_TRUE(waitForNewSong(before, "A440"));
    auto unknown = songAt("Gone", "no-such-song", kOwner);
    auto unreachable = songAt("Elsewhere", "tone-660.mp3", "ANOTHER-INSTANCE");
    // The song, the address handed to playAudioAtURL (none: playSong) ->
    // the line logged.
    struct Case {
        std::shared_ptr<Song> song;
        std::optional<std::string> url;
        std::string logged;
    };
    for (const auto& c :
         {Case{song("Garbage.mp3"), {}, "playSong failed: "},
          Case{unknown, {}, "playSong failed: status 404"},
          Case{unreachable, {}, "playSong failed: the owner of the song cannot"},
          Case{song("E660.mp3"), std::string("ftp://127.0.0.1/x.mp3"),
               "playSong failed: cannot open ftp://127.0.0.1/x.mp3"},
          Case{song("E660.mp3"), dir_.file("no-such-file.mp3"), "playSong failed: "}}) {
        SCOPED_TRACE(*c.song->title() + " " + c.url.value_or(""));
        size_t lines = log_.lines().size();
        if (c.url) {
            player_.playAudioAtURL(c.url, c.song);
        } else {
            player_.playSong(c.song);
        }
        ASSERT_TRUE(until([&] { return log_.lines().size() > lines; }));
        EXPECT_NE(log_.lines().back().find(c.logged), std::string::npos) << log_.lines().back();
        EXPECT_EQ(title(), "A440");
    }
    std::thread other([&] { EXPECT_THROW(player_.playSong(song("E660.mp3")), std::logic_error); });
    other.join();
}

TEST_F(LocalAudioPlayer, ANewerPlayCancelsTheDownloadOfAnOlderOne) {
    // Two minutes of song at this pace: it ends sooner only when the player
    // closes the connection.
    auto slow = songAt("Slow", "slow", kOwner);
    server_.add("slow", std::string(size_t{8} << 20, 'x'), std::chrono::milliseconds(0), 64u << 10);
    using Command = void (WNLocalAudioPlayer::*)(const std::shared_ptr<Song>&);
    struct Case {
        const char* name;
        Command first, second;
        std::string plays;
    };
    const std::vector<Case> cases = {
        {"cacheAndPlaySong after cacheAndPlaySong", &WNLocalAudioPlayer::cacheAndPlaySong,
         &WNLocalAudioPlayer::cacheAndPlaySong, "E660"},
        {"cacheAndPlaySong after playSong", &WNLocalAudioPlayer::playSong,
         &WNLocalAudioPlayer::cacheAndPlaySong, "A440"},
        {"playSong after cacheAndPlaySong", &WNLocalAudioPlayer::cacheAndPlaySong,
         &WNLocalAudioPlayer::playSong, "A880"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t cut = server_.cutShortCount();
        size_t requests = server_.requestCount();
        (player_.*c.first)(slow);
        ASSERT_TRUE(until([&] { return server_.requestCount() > requests; }));
        (player_.*c.second)(song(c.plays + ".mp3"));
        ASSERT_TRUE(waitForNewSong(requests + 1, c.plays));
        EXPECT_TRUE(until([&] { return server_.cutShortCount() > cut; }))
            << "the older download ran on";
    }
}

}  // namespace
