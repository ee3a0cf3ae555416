/*
 * Converts between player state and the JSON exchanged by instances, treating what comes in as
 * unchecked. Outgoing values get a short number form and placeholder texts; incoming ones are read
 * key by key, so a bad optional value costs only its own key. Requests to change the state are
 * read leniently, with truth values and numbers interchangeable, while a peer's record must have
 * the right types and a known state.
 */
#include "app/WNSpeakerState.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/Song.h"

namespace WNSpeakerState {

namespace {

// About 115 days; times beyond it are dropped, not clamped.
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

// Goes through the shortest text that gives back the same float: 0.1f becomes 0.1, where a plain
// widening would give 0.10000000149011612. NaN and infinity have no JSON form and become 0.
nlohmann::json number(float value) {
    if (!std::isfinite(value)) return 0.0;
    char text[32];
    // One byte is held back because to_chars writes no terminator and strtod needs one.
    auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

// The combined key is built after the fallbacks, so a song without tags gives "Unknown Artist -
// Unknown Album".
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
        // A volume of 1.7 is taken as 1, whereas a time of -3 below is ignored, leaving that field
        // as it was.
        if (auto v = finiteNumber(*it)) out.volume = static_cast<float>(std::clamp(*v, 0.0, 1.0));
    }
    if (auto it = record.find("currentTime"); it != record.end()) {
        if (auto v = finiteNumber(*it); v && *v >= 0 && *v <= kMaxSeconds)
            out.currentTime = static_cast<float>(*v);
    }
    if (auto it = record.find("shuffle"); it != record.end()) {
        // Any number but 0 turns shuffle on.
        if (auto v = finiteNumber(*it)) out.shuffle = *v != 0;
    }
    return out;
}

// Builds a new object from known keys instead of editing the peer's, so unknown keys never get
// through. Only "state" is required.
std::optional<nlohmann::json> recordFromPeer(const nlohmann::json& value, std::string* reason) {
    auto refuse = [reason](const char* why) -> std::optional<nlohmann::json> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    if (!value.is_object()) return refuse("not a JSON object");
    auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return refuse("no state");
    const auto& name = state->get_ref<const std::string&>();
    if (name != "idle" && name != "play" && name != "pause") return refuse("unknown state");

    nlohmann::json record = {{"state", name}};
    for (const char* key :
         {"title", "artist", "album", "artistAndAlbum", "songID", "serviceID", "origin"}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        // Text that is too long or not UTF-8 leaves out its key; the record is still accepted.
        if (text.size() <= kMaxRecordTextBytes && QXUnicode::isValidUTF8(text)) record[key] = text;
    }
    for (const char* key : {"shuffle", "hasNextSong"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_boolean()) record[key] = it->get<bool>();
    }
    // Numbers in range keep their form as sent (0 stays 0, not 0.0).
    auto finite = [&value](const char* key) -> std::optional<double> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_number()) return std::nullopt;
        double d = it->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    };
    // A volume of 1 is copied as the integer 1, and 1.5 becomes 1.0. Indexing the constant object
    // is valid only because the key was found just before.
    if (auto v = finite("volume"))
        record["volume"] =
            *v >= 0 && *v <= 1 ? value["volume"] : nlohmann::json(std::clamp(*v, 0.0, 1.0));
    for (const char* key : {"duration", "currentTime"}) {
        if (auto v = finite(key); v && *v >= 0 && *v <= kMaxSeconds) record[key] = value[key];
    }
    return record;
}

}  // namespace WNSpeakerState
