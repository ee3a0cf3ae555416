#include "app/WNSpeakerState.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/Song.h"

namespace WNSpeakerState {

namespace {

constexpr double kMaxSeconds = 1e7;

// The value as a finite number: numbers and truth values (1 or 0).
std::optional<double> finiteNumber(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_number()) return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

nlohmann::json number(float value) {
    if (!std::isfinite(value)) return 0.0;
    char text[32];
    auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

nlohmann::json songKeys(const Song& song) {
    std::string artist = song.artist().value_or("Unknown Artist");
    std::string album = song.album().value_or("Unknown Album");
    return {
        {"album", album},
        {"artist", artist},
        {"title", song.title().value_or("Unknown Title")},
        {"songID", song.songID().value_or("Unknown SongID")},
        {"serviceID", song.serviceID().value_or("Unknown ServiceID")},
        {"artistAndAlbum", artist + " - " + album},
    };
}

PutState putStateFromRecord(const nlohmann::json& record) {
    PutState out;
    if (!record.is_object()) return out;
    if (auto it = record.find("volume"); it != record.end()) {
        if (auto v = finiteNumber(*it)) out.volume = static_cast<float>(std::clamp(*v, 0.0, 1.0));
    }
    if (auto it = record.find("currentTime"); it != record.end()) {
        if (auto v = finiteNumber(*it); v && *v >= 0 && *v <= kMaxSeconds)
            out.currentTime = static_cast<float>(*v);
    }
    if (auto it = record.find("shuffle"); it != record.end()) {
        if (auto v = finiteNumber(*it)) out.shuffle = *v != 0;
    }
    return out;
}

}  // namespace WNSpeakerState
