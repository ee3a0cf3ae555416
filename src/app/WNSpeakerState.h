// The speaker-state record: the JSON object in which a player reports its
// state ("state", "volume", "shuffle", "hasNextSong", the song keys,
// "duration", "currentTime"), and the put-state record that changes it
// ("volume", "currentTime", "shuffle"). Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

class Song;

namespace WNSpeakerState {

// A 32-bit float as a record number, through its shortest decimal text, so
// that 0.7f is written 0.7 and not 0.699999988079071 (peers compare text).
nlohmann::json number(float value);

// "album", "artist", "title", "songID", "serviceID" and "artistAndAlbum" of
// the song, each with its "Unknown ..." text when the song lacks it.
nlohmann::json songKeys(const Song& song);

// What a put-state record asks for. Values that are neither numbers nor
// truth values are skipped, and so are numbers that are not finite;
// "volume" is clamped to [0, 1]; a "currentTime" outside [0, 10^7] s is
// skipped. A record that is not an object asks for nothing.
struct PutState {
    std::optional<float> volume;
    std::optional<float> currentTime;
    std::optional<bool> shuffle;
};
PutState putStateFromRecord(const nlohmann::json& record);

// The longest text a peer's record may carry under one key.
inline constexpr size_t kMaxRecordTextBytes = 4096;

// A speaker-state record that came from a peer (a polled state reply, an
// AirPlay-state report), reduced to what a record may hold: "state" must be
// "idle", "play" or "pause", else the whole record is refused (none, the
// reason in *reason). Of the other keys only the record's own are kept and
// only with the right type: the song texts and "origin" as valid UTF-8 of
// at most kMaxRecordTextBytes; "shuffle" and "hasNextSong" as booleans;
// "volume" as a finite number clamped to [0, 1]; "duration" and
// "currentTime" as finite numbers in [0, 10^7] s. Anything else is dropped.
std::optional<nlohmann::json> recordFromPeer(const nlohmann::json& value, std::string* reason);

}  // namespace WNSpeakerState
