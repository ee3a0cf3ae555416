/*
 * Checks the conversions between player state and the JSON that speakers exchange, in three
 * directions: numbers and song texts going out, a state change coming in, and a full record read
 * from a peer. The two readers treat bad input differently: a single field of the wrong type is
 * left out, while a record without a known state is refused as a whole. Both clamp the volume to 0
 * to 1 but drop a time that is negative or too large.
 */
#include "app/WNSpeakerState.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/Song.h"

namespace {

using nlohmann::json;

TEST(WNSpeakerState, FloatsGoOnTheWireAsTheirShortestDecimal) {
    // 0.7f widened to double is about 0.69999999, and printing that would put the rounding error
    // on the wire. The extra parentheses keep the macro from splitting its argument at the comma
    // inside the braces.
    EXPECT_EQ((json{{"volume", WNSpeakerState::number(0.7f)}}.dump()), R"({"volume":0.7})");
    EXPECT_EQ(WNSpeakerState::number(0.25f).dump(), "0.25");
    EXPECT_EQ(WNSpeakerState::number(123.456f).dump(), "123.456");
    // JSON has no NaN and the library would write null, so zero is sent to keep the field a
    // number.
    EXPECT_EQ(WNSpeakerState::number(NAN).dump(), "0.0");
}

// Only the artist is set, so every other key shows its fallback. The joined text is built from the
// fallback too, giving "Artist - Unknown Album". The keys come out sorted because the JSON object
// keeps them in order.
TEST(WNSpeakerState, SongKeysFallBackToTheirUnknownTexts) {
    auto song = Song::song();
    song->setArtist("Artist");
    EXPECT_EQ(WNSpeakerState::songKeys(*song).dump(),
              R"({"album":"Unknown Album","artist":"Artist","artistAndAlbum":"Artist - Unknown )"
              R"(Album","serviceID":"Unknown ServiceID","songID":"Unknown SongID",)"
              R"("title":"Unknown Title"})");
}

TEST(WNSpeakerState, PutStateTakesFiniteNumbersAndTruthValuesOnly) {
    struct Case {
        json record;
        std::optional<float> volume, currentTime;
        std::optional<bool> shuffle;
    };
    // Numbers and truth values stand in for each other, so true gives volume 1 and 0 gives shuffle
    // off, but text is never converted. A volume of 9 becomes 1 and -0.5 becomes 0. A time of
    // 1e300 doesn't fit a float and is dropped, and a value that is no object sets nothing.
    const std::vector<Case> cases = {
        {json{{"volume", 0.25}, {"currentTime", 12}, {"shuffle", true}}, 0.25f, 12.0f, true},
        {json{{"volume", 9}}, 1.0f, {}, {}},
        {json{{"volume", -0.5}}, 0.0f, {}, {}},
        {json{{"volume", true}, {"shuffle", 0}}, 1.0f, {}, false},
        {json{{"volume", "0.5"}, {"currentTime", "3"}, {"shuffle", "yes"}}, {}, {}, {}},
        {json{{"volume", NAN}, {"currentTime", INFINITY}}, {}, {}, {}},
        {json{{"currentTime", -3}}, {}, {}, {}},
        {json{{"currentTime", 1e300}}, {}, {}, {}},
        {json{{"volume", nullptr}, {"shuffle", json::array()}}, {}, {}, {}},
        {json::array({0.5}), {}, {}, {}},
        {json("volume"), {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Prints the record with each failure inside the loop, as the rows have no names.
        SCOPED_TRACE(c.record.dump());
        auto put = WNSpeakerState::putStateFromRecord(c.record);
        EXPECT_EQ(put.volume, c.volume);
        EXPECT_EQ(put.currentTime, c.currentTime);
        EXPECT_EQ(put.shuffle, c.shuffle);
    }
}

TEST(WNSpeakerState, PeerRecordsKeepOnlyTheirOwnKeysWithTheRightTypes) {
    // Holds every key that the reader accepts, each with a valid value, so each row below needs to
    // change just one thing.
    const json full = {{"state", "play"},  {"volume", 0.7},
                       {"shuffle", false}, {"hasNextSong", true},
                       {"title", "A440"},  {"artist", "Tones"},
                       {"album", "Tests"}, {"artistAndAlbum", "Tones - Tests"},
                       {"songID", "S1"},   {"serviceID", "HOST-1"},
                       {"duration", 3.0},  {"currentTime", 0},
                       {"origin", "Bob"}};
    // An empty optional means that the whole record is refused; a dropped field still leaves a
    // record.
    struct Case {
        const char* name;
        json value;
        std::optional<json> record;
    };
    // Works on a copy, so the rows don't affect each other.
    auto with = [&full](const char* key, json v) {
        json r = full;
        r[key] = std::move(v);
        return r;
    };
    auto without = [&full](const char* key) {
        json r = full;
        r.erase(key);
        return r;
    };
    // Types are stricter here than for a state change: shuffle as 1 is dropped. The limit for a
    // title is 4096 bytes, and one byte more drops the title instead of cutting it.
    const std::vector<Case> cases = {
        {"a whole record", full, full},
        {"an idle AirPlay record", json{{"state", "idle"}, {"serviceID", "X"}, {"currentTime", 0}},
         json{{"state", "idle"}, {"serviceID", "X"}, {"currentTime", 0}}},
        {"unknown keys dropped", with("timeInfoString", "0:01"), full},
        {"volume clamped", with("volume", 9), with("volume", 1.0)},
        {"negative volume", with("volume", -1), with("volume", 0.0)},
        {"volume as text", with("volume", "0.5"), without("volume")},
        {"negative time", with("currentTime", -1), without("currentTime")},
        {"huge time", with("duration", 1e300), without("duration")},
        {"title a number", with("title", 7), without("title")},
        {"title too long", with("title", std::string(4097, 'x')), without("title")},
        {"longest title", with("title", std::string(4096, 'x')),
         with("title", std::string(4096, 'x'))},
        {"invalid UTF-8", with("artist", std::string("\xff\xfe")), without("artist")},
        {"shuffle as a number", with("shuffle", 1), without("shuffle")},
        {"unknown state", with("state", "loud"), std::nullopt},
        {"state not text", with("state", 1), std::nullopt},
        {"no state", without("state"), std::nullopt},
        {"an array", json::array({full}), std::nullopt},
        {"a text", json("play"), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto record = WNSpeakerState::recordFromPeer(c.value, &reason);
        // JSON numbers compare by value, so 1 equals 1.0 here; the form in which they are written
        // is left to the comparison of dumps after the loop.
        EXPECT_EQ(record, c.record) << c.name;
        // A reason is given exactly when the record is refused; dropping or clamping a field
        // leaves it empty.
        EXPECT_EQ(reason.empty(), c.record.has_value()) << c.name;
    }
    // Numbers in range keep the form they came in.
    EXPECT_EQ(WNSpeakerState::recordFromPeer(full, nullptr)->dump(), full.dump());
}

}  // namespace
