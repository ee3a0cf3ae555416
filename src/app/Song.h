// The song record of the application core, in two roles: a song proxy
// (lower-case artist, album and optionally title: a song or a whole album,
// whatever instance holds it) and a concrete song (one copy on one instance,
// made from a song document of the merged database).
//
// Every accessor is thread-safe (one lock per object), so a song may be read
// on one queue while another sets a field. Songs are shared as
// std::shared_ptr<Song>.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class Song {
  public:
    // Which file a path named when the import read it (links followed):
    // its device and inode numbers.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    static std::shared_ptr<Song> song() { return std::make_shared<Song>(); }

    // A song filled from a song document or a proxy dictionary. Members of
    // the wrong type (a peer's document may hold anything) count as missing;
    // "year" and "index" take a non-negative integral number (or decimal
    // text) and are 0 otherwise. `lowercaseTitle` is never set here.
    // Throws std::logic_error "Invalid parameter not satisfying: inDict"
    // when the value is not an object.
    static std::shared_ptr<Song> songWithDictionary(const nlohmann::json& inDict);

    std::optional<std::string> title() const;
    std::optional<std::string> path() const;
    uint64_t year() const;
    std::optional<std::string> album() const;
    std::optional<std::string> artist() const;
    std::optional<std::string> genre() const;
    uint64_t index() const;
    std::optional<std::string> serviceID() const;
    std::optional<std::string> songID() const;

    void setTitle(std::optional<std::string> v);
    void setPath(std::optional<std::string> v);
    void setYear(uint64_t v);
    void setAlbum(std::optional<std::string> v);
    void setArtist(std::optional<std::string> v);
    void setGenre(std::optional<std::string> v);
    void setIndex(uint64_t v);
    void setServiceID(std::optional<std::string> v);
    void setSongID(std::optional<std::string> v);
    void setLowercaseTitle(std::optional<std::string> v);

    // The file this instance indexed for the song, when it is one of its
    // own: kept in memory only, never part of a dictionary or a document
    // (a song file is served only while its path still names that file).
    std::optional<FileIdentity> fileIdentity() const;
    void setFileIdentity(std::optional<FileIdentity> v);

    // The explicitly set lower-case title, else the lower case of `title`;
    // nothing when both are absent.
    std::optional<std::string> lowercaseTitle() const;

    // The wire form as a proxy: "artist", "album" (lower case) and "title"
    // (lowercaseTitle), each only when present. Equal proxy dictionaries
    // name the same song.
    nlohmann::json proxyDictionary() const;

    // Artist, album (both ignoring case), track number, title (ignoring
    // case); < 0, 0 or > 0.
    int compareSongByArtistAlbumAndIndex(const Song& other) const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> title_, lowercaseTitle_, path_, album_, artist_, genre_, serviceID_,
        songID_;
    uint64_t year_ = 0;
    uint64_t index_ = 0;
    std::optional<FileIdentity> fileIdentity_;
};

// Model classes kept beside Song; nothing in the program makes them yet.
class Album {
  public:
    std::string name;
    std::string lowercaseName;
    std::vector<std::shared_ptr<Song>> songs;
    void addSong(std::shared_ptr<Song> s) { songs.push_back(std::move(s)); }
};

class Artist {
  public:
    std::string name;
    std::string lowercaseName;
    std::vector<std::shared_ptr<Album>> albums;
    void addAlbum(std::shared_ptr<Album> a) { albums.push_back(std::move(a)); }
};
