// A player of a playlist of song proxies on an output this instance
// drives: keeps the playlist and the current song and implements next,
// previous and shuffle. The kinds of output derive from it and supply the
// transport (`pause`, `resume`, `cacheAndPlaySong`, ...), which does
// nothing here.
//
// Threads: the operations run on the main queue (the control service queues
// its commands there, downloads and end-of-song reports complete there);
// `advanceToNextOrPrevious` throws std::logic_error from any other thread.
// The accessors and the state records may be read from any thread: the
// fields they need are kept under `stateMutex_`, which is never held while
// calling out.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/Song.h"
#include "platform/NetService.h"

class WNAbstractLocalPlayer;

// What a player asks of the application. Called on the main queue.
class WNLocalAudioPlayerDelegate {
  public:
    virtual ~WNLocalAudioPlayerDelegate() = default;
    // The base URL ("http://host:port") of the control service of the
    // instance with that local service ID, or none (not reachable).
    virtual std::optional<std::string> audioPlayerURLStringForControlServiceWithID(
        WNAbstractLocalPlayer& player, const std::string& serviceID) = 0;
    // One copy of the song the proxy names (this instance's when it has
    // one), or none. The player asks only for proxies with artist and album.
    virtual std::shared_ptr<Song> audioPlayerConcreteSongForSongProxy(
        WNAbstractLocalPlayer& player, const std::shared_ptr<Song>& proxy) = 0;
    // A random song proxy of the merged library, or none.
    virtual std::shared_ptr<Song> randomSongProxyForAudioPlayer(WNAbstractLocalPlayer& player) = 0;
    // An AirPlay player of this instance has just sent a song to that
    // device: the application tells every other instance that this one now
    // drives it. Nothing by default.
    virtual void audioPlayerBroadcastAirPlayMasterForAirPlayService(
        WNAbstractLocalPlayer& player, const platform::NetServiceRef& service) {
        (void)player;
        (void)service;
    }
};

class WNAbstractLocalPlayer {
  public:
    using SongList = std::vector<std::shared_ptr<Song>>;

    WNAbstractLocalPlayer() = default;
    virtual ~WNAbstractLocalPlayer() = default;
    WNAbstractLocalPlayer(const WNAbstractLocalPlayer&) = delete;
    WNAbstractLocalPlayer& operator=(const WNAbstractLocalPlayer&) = delete;

    // Not owned; must outlive the player (or be reset to null first).
    void setDelegate(WNLocalAudioPlayerDelegate* delegate) { delegate_ = delegate; }
    WNLocalAudioPlayerDelegate* delegate() const { return delegate_; }

    // Stores the playlist. An empty one changes nothing else (a current song
    // goes on); otherwise the first proxy's concrete song, when there is
    // one, is played.
    void handleReceivedPlaylist(SongList playlist);
    void advanceToNextSong() { advanceToNextOrPrevious(true); }
    void advanceToPreviousSong() { advanceToNextOrPrevious(false); }
    // Previous more than 2 whole seconds into a song restarts it; else the
    // neighbour in the playlist (shuffle: a random proxy for next, the
    // shuffle history for previous) plays, and past either end of the
    // playlist the player stops and becomes idle.
    void advanceToNextOrPrevious(bool next);

    // Any thread: the song keys of the state record plus "shuffle".
    nlohmann::json stateDictionaryForCurrentSong() const;
    // Main queue: where the song's owner serves its file:
    // "<owner's base URL>?songID=<id>.mp3" (the value escaped), or none when
    // the owner cannot be reached or the song lacks an owner or an id.
    std::optional<std::string> downloadURLForSong(const Song& song);

    // ---- Supplied by each kind of player; nothing here ----
    virtual void pause() {}
    virtual void resume() {}
    virtual void cacheAndPlaySong(const std::shared_ptr<Song>& song) {}
    virtual void clearPlayedObject() {}
    virtual void setVolume(float volume) {}
    virtual void setCurrentTime(float seconds) {}
    // Whole seconds into the current song.
    virtual int currentTime() const { return 0; }
    // Any thread.
    virtual std::optional<nlohmann::json> stateDictionary() const { return std::nullopt; }
    virtual void setStateDictionary(const nlohmann::json& record) {}

    // ---- Accessors (any thread) ----
    SongList playlist() const;
    std::shared_ptr<Song> currentlyPlayedSong() const;
    bool shuffle() const;
    void setShuffle(bool shuffle);
    SongList shuffleHistory() const;

  protected:
    void setCurrentlyPlayedSong(std::shared_ptr<Song> song);
    // The delegate's concrete song; none for a proxy without artist or
    // album, or without a delegate.
    std::shared_ptr<Song> concreteSongForProxy(const std::shared_ptr<Song>& proxy);
    // Caller holds stateMutex_: false when idle, else whether the
    // playlist's last proxy names another song than the current one.
    bool hasNextSongLocked() const;

    mutable std::mutex stateMutex_;

  private:
    WNLocalAudioPlayerDelegate* delegate_ = nullptr;
    SongList playlist_;                                     // guarded by stateMutex_
    std::optional<nlohmann::json> lastProxyDictionary_;     // guarded by stateMutex_
    std::shared_ptr<Song> currentlyPlayedSong_;             // guarded by stateMutex_
    std::optional<nlohmann::json> currentProxyDictionary_;  // guarded by stateMutex_
    bool shuffle_ = false;                                  // guarded by stateMutex_
    SongList shuffleHistory_;                               // guarded by stateMutex_
};
