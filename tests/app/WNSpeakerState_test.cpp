#include "app/WNSpeakerState.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/Song.h"

namespace {

using nlohmann::json;

TEST(WNSpeakerState, FloatsGoOnTheWireAsTheirShortestDecimal) {
    EXPECT_EQ((json{{"volume", WNSpeakerState::number(0.7f)}}.dump()), R"({"volume":0.7})");
    EXPECT_EQ(WNSpeakerState::number(0.25f).dump(), "0.25");
    EXPECT_EQ(WNSpeakerState::number(123.456f).dump(), "123.456");
    EXPECT_EQ(WNSpeakerState::number(NAN).dump(), "0.0");
}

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
        SCOPED_TRACE(c.record.dump());
        auto put = WNSpeakerState::putStateFromRecord(c.record);
        EXPECT_EQ(put.volume, c.volume);
        EXPECT_EQ(put.currentTime, c.currentTime);
        EXPECT_EQ(put.shuffle, c.shuffle);
    }
}

}  // namespace
