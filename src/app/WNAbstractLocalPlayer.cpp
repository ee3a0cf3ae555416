/*
 * Keeps the playlist and the current song for one output and decides which song plays, leaving the
 * transport to derived classes. A received playlist or a step to a neighbour picks a proxy, the
 * delegate turns it into a concrete song, and cacheAndPlaySong takes over. Proxies and concrete
 * songs are different objects, so they are matched by their proxy dictionaries. stateMutex_ is not
 * recursive and is released before the delegate, the transport or a locking accessor is called.
 */
#include "app/WNAbstractLocalPlayer.h"

#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "app/WNSpeakerState.h"
#include "platform/Queue.h"

// The last proxy's dictionary is taken before the list is moved away, for hasNextSongLocked to
// compare with later. When the first proxy has no concrete song, the new list stays stored and the
// current song is left alone.
void WNAbstractLocalPlayer::handleReceivedPlaylist(SongList playlist) {
    {
        std::lock_guard lock(stateMutex_);
        lastProxyDictionary_.reset();
        if (!playlist.empty() && playlist.back())
            lastProxyDictionary_ = playlist.back()->proxyDictionary();
        playlist_ = std::move(playlist);
    }
    auto list = this->playlist();
    if (list.empty()) return;
    if (auto song = concreteSongForProxy(list.front())) cacheAndPlaySong(song);
}

void WNAbstractLocalPlayer::advanceToNextOrPrevious(bool next) {
    if (!platform::mainQueue().isMainThread())
        throw std::logic_error("advanceToNextOrPrevious: invoked from secondary thread");
    auto current = currentlyPlayedSong();
    if (!current) {
        QXLogWithLevel(1,
                       "advanceToNextOrPrevious: nil == [self currentlyPlayedSong], stopping "
                       "playback");
        return;
    }
    // currentTime counts whole seconds: at 2.9 s it gives 2 and the step goes back a song, at 3 s
    // the current song restarts.
    if (!next && currentTime() > 2) {
        setCurrentTime(0);
        return;
    }

    std::shared_ptr<Song> chosen;
    bool shuffled;
    {
        std::lock_guard lock(stateMutex_);
        // Copied, so the branch after the lock follows the same mode even if another thread calls
        // setShuffle in between.
        shuffled = shuffle_;
        if (shuffled) {
            // A shuffled next asks the delegate, below, outside the lock.
            if (!next && !shuffleHistory_.empty()) {
                chosen = shuffleHistory_.back();
                shuffleHistory_.pop_back();
            }
        } else {
            nlohmann::json currentDict = current->proxyDictionary();
            std::optional<size_t> position;
            for (size_t i = 0; i < playlist_.size(); ++i) {
                if (playlist_[i] && playlist_[i]->proxyDictionary() == currentDict) {
                    position = i;
                    break;
                }
            }
            // With three songs, next at position 2 fails 3 < 3 and previous at position 0 fails 0
            // > 0. chosen then stays null, as it does when the current song is not in the list,
            // and playback stops below.
            if (position && next && *position + 1 < playlist_.size()) {
                chosen = playlist_[*position + 1];
            } else if (position && !next && *position > 0) {
                chosen = playlist_[*position - 1];
            }
        }
    }
    if (shuffled && next && delegate_) {
        chosen = delegate_->randomSongProxyForAudioPlayer(*this);
        if (chosen) {
            std::lock_guard lock(stateMutex_);
            shuffleHistory_.push_back(chosen);
        }
    }

    if (!chosen) {
        QXLogWithLevel(1, "advanceToNextOrPrevious: playlist limit reached, exiting");
        pause();
        clearPlayedObject();
        setCurrentlyPlayedSong(nullptr);
        return;
    }
    // Pauses the old song before the lookup, so it stops even when no concrete song is found. Such
    // a song is not skipped: the player goes idle instead of trying the one after it.
    pause();
    if (auto song = concreteSongForProxy(chosen)) {
        cacheAndPlaySong(song);
    } else {
        // The misspelling is the line as it has always been logged.
        QXLogWithLevel(1,
                       "advanceToNextOrPrevious: could not get concrete song for nextSongProxy, "
                       "stopying playback");
        clearPlayedObject();
        setCurrentlyPlayedSong(nullptr);
    }
}

nlohmann::json WNAbstractLocalPlayer::stateDictionaryForCurrentSong() const {
    auto song = currentlyPlayedSong();
    nlohmann::json d = song ? WNSpeakerState::songKeys(*song) : nlohmann::json::object();
    d["shuffle"] = shuffle();
    return d;
}

std::optional<std::string> WNAbstractLocalPlayer::downloadURLForSong(const Song& song) {
    auto serviceID = song.serviceID();
    auto songID = song.songID();
    if (!serviceID || !songID || !delegate_) return std::nullopt;
    auto base = delegate_->audioPlayerURLStringForControlServiceWithID(*this, *serviceID);
    if (!base) return std::nullopt;
    // The suffix is joined before escaping, so an & in an id cannot begin another query parameter.
    return *base + "?songID=" +
           QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(*songID + ".mp3");
}

std::shared_ptr<Song> WNAbstractLocalPlayer::concreteSongForProxy(
    const std::shared_ptr<Song>& proxy) {
    // A peer's playlist may hold anything; such a proxy names no song.
    if (!delegate_ || !proxy || !proxy->artist() || !proxy->album()) return nullptr;
    return delegate_->audioPlayerConcreteSongForSongProxy(*this, proxy);
}

// Reads the fields directly, because the accessors would lock the mutex the caller already holds.
bool WNAbstractLocalPlayer::hasNextSongLocked() const {
    if (!currentlyPlayedSong_) return false;
    return !(lastProxyDictionary_ && currentProxyDictionary_ &&
             *lastProxyDictionary_ == *currentProxyDictionary_);
}

WNAbstractLocalPlayer::SongList WNAbstractLocalPlayer::playlist() const {
    std::lock_guard lock(stateMutex_);
    return playlist_;
}

std::shared_ptr<Song> WNAbstractLocalPlayer::currentlyPlayedSong() const {
    std::lock_guard lock(stateMutex_);
    return currentlyPlayedSong_;
}

// The dictionary is built before locking and stored together with the song, so hasNextSongLocked
// never sees one song with the dictionary of another. It is a snapshot: later changes to the
// song's fields do not reach it.
void WNAbstractLocalPlayer::setCurrentlyPlayedSong(std::shared_ptr<Song> song) {
    std::optional<nlohmann::json> dict;
    if (song) dict = song->proxyDictionary();
    std::lock_guard lock(stateMutex_);
    currentlyPlayedSong_ = std::move(song);
    currentProxyDictionary_ = std::move(dict);
}

bool WNAbstractLocalPlayer::shuffle() const {
    std::lock_guard lock(stateMutex_);
    return shuffle_;
}

void WNAbstractLocalPlayer::setShuffle(bool shuffle) {
    std::lock_guard lock(stateMutex_);
    shuffle_ = shuffle;
}

WNAbstractLocalPlayer::SongList WNAbstractLocalPlayer::shuffleHistory() const {
    std::lock_guard lock(stateMutex_);
    return shuffleHistory_;
}
