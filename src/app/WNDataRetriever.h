// Read queries of the merged database for the views, players, control
// service and artwork lookups. Writes nothing; keeps nothing but the
// database reference. Callable from any thread (each query goes through the
// database's and the view's own locking); a document may vanish between a
// view query and its reading, and every reading tolerates that.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Song.h"

class ODBDatabase;

class WNDataRetriever {
  public:
    using SongList = std::vector<std::shared_ptr<Song>>;

    std::shared_ptr<ODBDatabase> localMergeDatabase() const;
    void setLocalMergeDatabase(std::shared_ptr<ODBDatabase> database);

    // Programming error (std::logic_error "no database set") without a
    // database: artistNames, albumNamesForArtistName,
    // songProxiesForArtistName, retrieveSongsForProxy and
    // concreteSongForSongProxy. The others answer nothing then.

    // Distinct lower-case artist names, in key order.
    std::vector<std::string> artistNames();
    // Distinct lower-case album names of the artist (used unchanged).
    std::vector<std::string> albumNamesForArtistName(const std::string& artistName);
    // Distinct song proxies of the artist, or of one of its albums, with
    // title and track number, in song order.
    SongList songProxiesForArtistName(const std::string& artistName,
                                      const std::optional<std::string>& albumName);
    // Fills in the proxy's title and index (nothing when it has a title).
    void retrieveTitleForSong(Song& proxy, const std::string& albumName,
                              const std::string& artistName);
    // The names as written in the first stored document; nothing when none.
    std::optional<std::string> realNameForArtistName(const std::string& artistName);
    std::optional<std::string> realNameForAlbumName(const std::string& albumName,
                                                    const std::string& artistName);
    // Every copy on every instance of the song (or, without a title, of
    // every song of the album) that the proxy names. The proxy needs an
    // artist and an album (std::logic_error otherwise).
    SongList retrieveSongsForProxy(const Song& proxy);
    // The preferred instance's copy, else a pseudo-random one.
    std::shared_ptr<Song> concreteSongForSongProxy(const Song& proxy,
                                                   const std::string& preferredServiceID);
    std::shared_ptr<Song> retrieveSongWithID(const std::string& songID);
    std::shared_ptr<Song> randomSongProxy();
    // The proxy after the song in its album's list; nothing at the end.
    std::shared_ptr<Song> songProxyFollowingSong(const Song& song);

  private:
    std::shared_ptr<ODBDatabase> requireDatabase() const;

    mutable std::mutex mutex_;
    std::shared_ptr<ODBDatabase> database_;  // guarded by mutex_
};
