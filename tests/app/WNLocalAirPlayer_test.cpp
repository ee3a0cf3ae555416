// The AirPlay speaker and its player against the independent device
// simulator on loopback: what the device is told to play and fetches, the
// state record while the device loads and plays, when the end of a song
// advances the playlist, and that a playlist goes on while the speaker is
// not the selected one.
#include "app/WNLocalAirPlayer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/WNAirPlaySpeaker.h"
#include "support/DeviceSimulator.h"
#include "support/LoopbackHttpServer.h"

namespace {

using nlohmann::json;
using wntest::LoopbackHttpServer;

const char* const kSession = "SESSION-1";

bool waitUntil(const std::function<bool()>& condition) {
    return wntest::runMainUntil(condition, std::chrono::seconds(20));
}

// The application's part: songs of one owner ("OWNER"), served by a
// loopback server unless the owner is made unreachable.
struct FakeDelegate : WNLocalAudioPlayerDelegate {
    std::string ownerURL;
    bool ownerReachable = true;
    std::vector<std::string> broadcasts;
    int concreteSongsAsked = 0;

    std::optional<std::string> audioPlayerURLStringForControlServiceWithID(
        WNAbstractLocalPlayer&, const std::string& serviceID) override {
        if (serviceID != "OWNER" || !ownerReachable) return std::nullopt;
        return ownerURL;
    }
    std::shared_ptr<Song> audioPlayerConcreteSongForSongProxy(
        WNAbstractLocalPlayer&, const std::shared_ptr<Song>& proxy) override {
        ++concreteSongsAsked;
        auto song = Song::song();
        song->setArtist("Tone Artist");
        song->setAlbum("Tone Album");
        song->setTitle(proxy->title());
        song->setSongID("id-" + proxy->title().value_or(""));
        song->setServiceID("OWNER");
        return song;
    }
    std::shared_ptr<Song> randomSongProxyForAudioPlayer(WNAbstractLocalPlayer&) override {
        return nullptr;
    }
    void audioPlayerBroadcastAirPlayMasterForAirPlayService(
        WNAbstractLocalPlayer&, const platform::NetServiceRef& service) override {
        broadcasts.push_back(service ? service->name() : "(none)");
    }
};

json playlist(std::initializer_list<const char*> titles) {
    json list = json::array();
    for (const char* t : titles)
        list.push_back({{"artist", "tone artist"}, {"album", "tone album"}, {"title", t}});
    return list;
}

class WNLocalAirPlayerTest : public ::testing::Test {
  protected:
    void start(std::vector<std::string> switches = {}) {
        sim = std::make_unique<wntest::DeviceSimulator>(std::move(switches));
        delegate.ownerURL = songServer.baseURL();
        speaker = std::dynamic_pointer_cast<WNAirPlaySpeaker>(
            WNAbstractRemoteSpeaker::speakerWithNetService(sim->service("Living Room")));
        ASSERT_TRUE(speaker);
        speaker->setPlayerDelegate(&delegate);
        speaker->setAirPlaySessionID(kSession);
    }
    void TearDown() override {
        if (speaker) speaker->invalidate();
    }
    WNLocalAirPlayer& player() { return speaker->localPlayer(); }
    std::string currentTitle() {
        auto song = player().currentlyPlayedSong();
        return song ? song->title().value_or("?") : "(idle)";
    }
    std::string addressOf(const std::string& title) const {
        return songServer.baseURL() + "?songID=id-" + title + ".mp3";
    }
    // Waits until the device has fetched the song of this title.
    json fetchOf(const std::string& title) {
        return sim->waitForRecord("fetch",
                                  [&](const json& r) { return r["url"] == addressOf(title); });
    }

    // Each song is a tone of its own, short enough for a playlist to end
    // within a test.
    std::map<std::string, std::string> songs{{"id-a440.mp3", wntest::sineWav(440, 1.5)},
                                             {"id-e660.mp3", wntest::sineWav(660, 1.5)},
                                             {"id-a880.mp3", wntest::sineWav(880, 1.5)}};
    LoopbackHttpServer songServer{[this](const LoopbackHttpServer::Request& r) {
        auto at = r.target.find("songID=");
        auto it = at == std::string::npos ? songs.end() : songs.find(r.target.substr(at + 7));
        if (it == songs.end()) return LoopbackHttpServer::Reply{404, "", "text/plain", {}, false};
        return LoopbackHttpServer::Reply{200, it->second, "audio/mpeg", {}, false};
    }};
    FakeDelegate delegate;
    std::unique_ptr<wntest::DeviceSimulator> sim;
    std::shared_ptr<WNAirPlaySpeaker> speaker;
};

TEST_F(WNLocalAirPlayerTest, PlaySendsTheOwnersAddressAndTheRecordFollowsTheDevice) {
    // Long enough for the record to be read while it plays.
    songs["id-a440.mp3"] = wntest::sineWav(440, 8);
    start({"--load-delay", "1.5"});
    EXPECT_EQ(speaker->title(), "Living Room");
    EXPECT_TRUE(speaker->isAirPlay());
    EXPECT_FALSE(speaker->isAvailableAsSpeaker());
    EXPECT_EQ(speaker->state(),
              (json{{"state", "idle"}, {"serviceID", kSession}, {"currentTime", 0}}));

    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660"}), "Somebody");
    EXPECT_EQ(currentTitle(), "a440");
    EXPECT_EQ(delegate.broadcasts, std::vector<std::string>{"Living Room"});

    // The device is told the owner's address and fetches exactly the file.
    auto fetch = fetchOf("a440");
    ASSERT_FALSE(fetch.is_null());
    EXPECT_EQ(fetch["status"], 200);
    EXPECT_EQ(fetch["sha256"], wntest::sha256Hex(songs["id-a440.mp3"]));
    EXPECT_NEAR(fetch["frequency"].get<double>(), 440.0, 5.0);
    auto plays = sim->requests("/play");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_NE(
        wntest::rawBytes(plays[0]).find("\r\n\r\nContent-Location: " + addressOf("a440") + "\r\n"),
        std::string::npos);

    // Loading (the device's own report says not ready): the idle record.
    ASSERT_TRUE(waitUntil([&] {
        auto info = player().playbackInfo();
        return info && info->value("readyToPlay", json()) == json(0);
    }));
    EXPECT_EQ(speaker->state(),
              (json{{"state", "idle"}, {"serviceID", kSession}, {"currentTime", 0}}));

    // Playing: the song's keys with this instance's session as "serviceID",
    // the device's duration and position; no volume, no "hasNextSong".
    ASSERT_TRUE(waitUntil([&] { return speaker->state()["state"] == "play"; }));
    json record = speaker->state();
    EXPECT_EQ(record["title"], "a440");
    EXPECT_EQ(record["artist"], "Tone Artist");
    EXPECT_EQ(record["artistAndAlbum"], "Tone Artist - Tone Album");
    EXPECT_EQ(record["songID"], "id-a440");
    EXPECT_EQ(record["serviceID"], kSession);
    EXPECT_EQ(record["shuffle"], false);
    EXPECT_NEAR(record["duration"].get<double>(), 8.0, 0.05);
    EXPECT_GE(record["currentTime"].get<double>(), 0.0);
    EXPECT_LE(record["currentTime"].get<double>(), 8.0);
    EXPECT_FALSE(record.contains("volume"));
    EXPECT_FALSE(record.contains("hasNextSong"));

    // Volume and shuffle do nothing on an AirPlay device; pause does.
    speaker->sendVolumeRequest(0.1f);
    speaker->sendShuffleMode(true);
    speaker->sendPauseRequest();
    ASSERT_FALSE(sim->waitForRecord("request", [](const json& r) { return r["path"] == "/rate"; })
                     .is_null());
    EXPECT_FALSE(player().shuffle());
    const std::set<std::string> sent{"/reverse", "/play", "/server-info", "/playback-info",
                                     "/rate"};
    for (const auto& r : sim->requests()) EXPECT_TRUE(sent.count(r["path"])) << r["path"];
}

// Reports handed to the player as the client delivers them, one row at a
// time, after the device has shown the first song playing.
TEST_F(WNLocalAirPlayerTest, EndOfSongAdvancesOnceAndOnlyAtARealEnd) {
    start();
    struct Row {
        const char* what;
        bool deviceShowedTheSong;
        std::vector<json> reports;
        const char* expected;
    };
    auto report = [](json ready, json duration, json position) {
        return json{
            {"readyToPlay", ready}, {"duration", duration}, {"position", position}, {"rate", 0}};
    };
    const Row rows[] = {
        {"199.6 of 200", true, {report(1, 200.0, 199.6)}, "e660"},
        {"199.4 of 200", true, {report(1, 200.0, 199.4)}, "a440"},
        {"ready 2 at the end", true, {report(2, 200.0, 199.9)}, "a440"},
        {"ready true with duration 0", true, {report(true, 0, 0)}, "a440"},
        {"ready true at the end", true, {report(true, 200.0, 200.0)}, "e660"},
        {"texts, as a play's own record has them", true, {report("1", "200", "199.7")}, "e660"},
        {"the same end twice", true, {report(1, 200.0, 199.6), report(1, 200.0, 199.6)}, "e660"},
        {"an end before the device showed the song", false, {report(1, 200.0, 199.6)}, "a440"},
        {"a duration that is not a number", true, {report(1, "nan", "nan")}, "a440"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660", "a880"}), "");
        ASSERT_EQ(currentTitle(), "a440");
        auto& air = *player().airPlayer();
        // No main-queue task runs during a row: only these reports arrive.
        if (row.deviceShowedTheSong)
            player().airPlayPlayerReceivedPlaybackInfo(air, report(1, 200.0, 10.0));
        for (const auto& r : row.reports) player().airPlayPlayerReceivedPlaybackInfo(air, r);
        EXPECT_EQ(currentTitle(), row.expected);
    }
    // "ready 2" is not idle.
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440"}), "");
    player().airPlayPlayerReceivedPlaybackInfo(*player().airPlayer(), report(2, 200.0, 199.9));
    EXPECT_EQ(speaker->state()["state"], "pause");
}

// A device that says "ready" with duration 0 while it loads must not make
// the player run through the playlist.
TEST_F(WNLocalAirPlayerTest, ADeviceReadyWithDurationZeroWhileLoadingKeepsItsSong) {
    start({"--loading-ready-zero-duration", "--load-delay", "3"});
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660", "a880"}), "");
    // Two of the device's own reports while it loads (the player polls).
    ASSERT_TRUE(waitUntil([&] { return sim->requests("/playback-info").size() >= 2; }));
    ASSERT_TRUE(waitUntil([&] {
        auto info = player().playbackInfo();
        return info && info->value("readyToPlay", json()) == json(1) &&
               info->value("duration", json()) == json(0.0);
    }));
    EXPECT_EQ(currentTitle(), "a440");
    EXPECT_EQ(sim->requests("/play").size(), 1u);
    // It then plays the song to its end and the next one follows.
    EXPECT_FALSE(fetchOf("e660").is_null());
}

// The speaker is never selected (its own poll is off): the player polls the
// device itself, goes through the playlist and stops polling when idle.
TEST_F(WNLocalAirPlayerTest, APlaylistGoesOnWhileTheSpeakerIsNotSelected) {
    start();
    ASSERT_FALSE(speaker->doSendStateUpdates());
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660"}), "");
    EXPECT_TRUE(player().isPollingPlaybackInfo());
    auto second = fetchOf("e660");
    ASSERT_FALSE(second.is_null());
    EXPECT_NEAR(second["frequency"].get<double>(), 660.0, 5.0);
    ASSERT_TRUE(waitUntil([&] { return !player().currentlyPlayedSong(); }));
    EXPECT_FALSE(player().isPollingPlaybackInfo());
    EXPECT_EQ(sim->requests("/play").size(), 2u);
    EXPECT_EQ(speaker->state(),
              (json{{"state", "idle"}, {"serviceID", kSession}, {"currentTime", 0}}));
}

// An owner that cannot be reached: nothing is sent and nothing changes;
// the device's end of the current song then advances once, not every poll.
TEST_F(WNLocalAirPlayerTest, AnUnreachableOwnerSendsNothing) {
    start();
    delegate.ownerReachable = false;
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440"}), "");
    EXPECT_EQ(currentTitle(), "(idle)");
    EXPECT_TRUE(delegate.broadcasts.empty());
    EXPECT_FALSE(player().isPollingPlaybackInfo());

    delegate.ownerReachable = true;
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660", "a880"}), "");
    ASSERT_EQ(currentTitle(), "a440");
    delegate.ownerReachable = false;
    const int asked = delegate.concreteSongsAsked;
    auto& air = *player().airPlayer();
    auto end = json{{"readyToPlay", 1}, {"duration", 200.0}, {"position", 200.0}, {"rate", 0}};
    player().airPlayPlayerReceivedPlaybackInfo(
        air, json{{"readyToPlay", 1}, {"duration", 200.0}, {"position", 5.0}, {"rate", 1}});
    player().airPlayPlayerReceivedPlaybackInfo(air, end);
    player().airPlayPlayerReceivedPlaybackInfo(air, end);
    // e660 could not be sent: a440 stays current, and the second end is
    // not a new one (one advance asked for one next song).
    EXPECT_EQ(currentTitle(), "a440");
    EXPECT_EQ(delegate.concreteSongsAsked, asked + 1);
}

// Another instance took the device over: this one reports it idle from
// then on, leaves it playing and no longer advances its playlist.
TEST_F(WNLocalAirPlayerTest, ADeviceTakenOverElsewhereIsLeftAlone) {
    start();
    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660"}), "");
    ASSERT_TRUE(waitUntil([&] { return speaker->state()["state"] == "play"; }));
    speaker->clearAirPlayMaster();
    EXPECT_EQ(speaker->state(),
              (json{{"state", "idle"}, {"serviceID", kSession}, {"currentTime", 0}}));
    EXPECT_FALSE(player().isPollingPlaybackInfo());
    // Past the end of the 1.5 s song: nothing more was sent to the device.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_EQ(sim->requests("/play").size(), 1u);
    EXPECT_TRUE(sim->requests("/rate").empty());
    EXPECT_TRUE(sim->requests("/stop").empty());
    EXPECT_EQ(currentTitle(), "(idle)");
}

// The X-Apple-Session-ID of a request the device recorded ("" without).
std::string sessionOf(const json& request) {
    for (const auto& field : request["headers"]) {
        std::string name = field[0];
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "x-apple-session-id") return field[1];
    }
    return "";
}

// Instance A drives the device; instance B has only selected it. Nothing B
// does reaches the device (no poll, pause, resume, seek, next or previous)
// until B plays on it itself; after that B's pause goes out.
TEST_F(WNLocalAirPlayerTest, AnInstanceThatOnlySelectedTheDeviceSendsItNothing) {
    start();
    const std::string other = "SESSION-B";
    auto b = std::dynamic_pointer_cast<WNAirPlaySpeaker>(
        WNAbstractRemoteSpeaker::speakerWithNetService(sim->service("Living Room")));
    ASSERT_TRUE(b);
    FakeDelegate bDelegate;
    bDelegate.ownerURL = songServer.baseURL();
    b->setPlayerDelegate(&bDelegate);
    b->setAirPlaySessionID(other);

    speaker->sendPutPlaylistRequestForSongs(playlist({"a440", "e660"}), "");
    ASSERT_TRUE(waitUntil([&] { return speaker->state()["state"] == "play"; }));
    b->enableStateUpdates(true);  // selected: polls once at once, then every second
    b->sendPauseRequest();
    b->sendResumeRequest();
    b->sendPositionRequest(1.0f);
    b->sendNextRequest();
    b->sendPrevRequest();
    // More than one tick of B's poll.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(1500));
    for (const auto& r : sim->requests()) EXPECT_EQ(sessionOf(r), kSession) << r["target"];
    EXPECT_EQ(b->state(), (json{{"state", "idle"}, {"serviceID", other}, {"currentTime", 0}}));

    b->sendPutPlaylistRequestForSongs(playlist({"a880"}), "");
    auto byB = [&](const std::string& target) {
        return sim->waitForRecord("request", [&](const json& r) {
            return r["target"] == target && sessionOf(r) == other;
        });
    };
    EXPECT_FALSE(byB("/play").is_null());
    b->sendPauseRequest();
    EXPECT_FALSE(byB("/rate?value=0.000").is_null());
    b->invalidate();
}

}  // namespace
