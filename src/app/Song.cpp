/*
 * Holds one song's metadata behind a mutex, fills it from a JSON dictionary, and derives a
 * lowercase dictionary and a sort order from it. Reading the JSON is lenient: a member that is
 * missing or of the wrong type becomes an absent string or 0. The derived methods go through the
 * getters, each of which locks for itself, so a concurrent setter may change the song between two
 * reads.
 */
#include "app/Song.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "OrvelDB/QXKit/QXUnicode.h"

namespace {

std::optional<std::string> stringMember(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts a number in any JSON form, or a string that starts with digits; negative, unusable or
// missing values give 0, so callers cannot tell those from a real 0.
uint64_t unsignedMember(const nlohmann::json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        // The bound keeps the cast below defined, since converting a double outside the range of
        // uint64_t is not. Fractions are cut off: 1999.9 gives 1999.
        if (!std::isfinite(v) || v < 0 || v > 1e15) return 0;
        return static_cast<uint64_t>(v);
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        uint64_t v = 0;
        // Parsing stops at the first non-digit, so "2003-05" gives 2003; a leading space or sign,
        // or a value too large for 64 bits, gives 0.
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() ? v : 0;
    }
    return 0;
}

std::optional<std::string> lower(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return QXUnicode::lowercase(*s);
}

int compareOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return QXUnicode::compareCaseInsensitive(a.value_or(""), b.value_or(""));
}

}  // namespace

// Throws only when the argument is not an object. The lowercase title is not read from the
// dictionary.
std::shared_ptr<Song> Song::songWithDictionary(const nlohmann::json& d) {
    if (!d.is_object()) throw std::logic_error("Invalid parameter not satisfying: inDict");
    auto s = song();
    s->title_ = stringMember(d, "title");
    s->path_ = stringMember(d, "path");
    s->year_ = unsignedMember(d, "year");
    s->album_ = stringMember(d, "album");
    s->artist_ = stringMember(d, "artist");
    s->genre_ = stringMember(d, "genre");
    s->index_ = unsignedMember(d, "index");
    s->serviceID_ = stringMember(d, "serviceID");
    s->songID_ = stringMember(d, "_id");
    return s;
}

// Getters return copies made under the lock, so a result stays valid after a later set.
#define WN_SONG_ACCESSORS(Type, getter, setter, member) \
    Type Song::getter() const {                         \
        std::lock_guard lock(mutex_);                   \
        return member;                                  \
    }                                                   \
    void Song::setter(Type v) {                         \
        std::lock_guard lock(mutex_);                   \
        member = std::move(v);                          \
    }

WN_SONG_ACCESSORS(std::optional<std::string>, title, setTitle, title_)
WN_SONG_ACCESSORS(std::optional<std::string>, path, setPath, path_)
WN_SONG_ACCESSORS(uint64_t, year, setYear, year_)
WN_SONG_ACCESSORS(std::optional<std::string>, album, setAlbum, album_)
WN_SONG_ACCESSORS(std::optional<std::string>, artist, setArtist, artist_)
WN_SONG_ACCESSORS(std::optional<std::string>, genre, setGenre, genre_)
WN_SONG_ACCESSORS(uint64_t, index, setIndex, index_)
WN_SONG_ACCESSORS(std::optional<std::string>, serviceID, setServiceID, serviceID_)
WN_SONG_ACCESSORS(std::optional<std::string>, songID, setSongID, songID_)
WN_SONG_ACCESSORS(std::optional<Song::FileIdentity>, fileIdentity, setFileIdentity, fileIdentity_)

#undef WN_SONG_ACCESSORS

void Song::setLowercaseTitle(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    lowercaseTitle_ = std::move(v);
}

// A stored lowercase title wins; otherwise one is derived from the title at each call and not
// kept. The member is read directly because the lock is already held.
std::optional<std::string> Song::lowercaseTitle() const {
    std::lock_guard lock(mutex_);
    if (lowercaseTitle_) return lowercaseTitle_;
    return lower(title_);
}

// Absent fields are left out rather than written as null or empty.
nlohmann::json Song::proxyDictionary() const {
    nlohmann::json d = nlohmann::json::object();
    if (auto a = lower(artist())) d["artist"] = *a;
    if (auto a = lower(album())) d["album"] = *a;
    if (auto t = lowercaseTitle()) d["title"] = *t;
    return d;
}

// An absent name compares like an empty one, and a missing index is 0, ahead of track 1. A result
// of 0 does not mean the same song, as year, path and IDs are not compared.
int Song::compareSongByArtistAlbumAndIndex(const Song& other) const {
    if (int c = compareOptional(artist(), other.artist())) return c;
    if (int c = compareOptional(album(), other.album())) return c;
    uint64_t a = index(), b = other.index();
    // Compared rather than subtracted: for 2 and 10 the unsigned difference would wrap to a huge
    // value instead of going negative.
    if (a != b) return a < b ? -1 : 1;
    return compareOptional(title(), other.title());
}
