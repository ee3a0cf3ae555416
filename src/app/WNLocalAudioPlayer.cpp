/*
 * Takes a play command to sound in steps on the main queue: fetch the file, preroll it into a
 * movie, then make that movie current and start it. beginNewPlay numbers each command, and every
 * completion passes through isWanted with its number, so only the newest command can change what
 * plays. A movie's end or breakdown comes back through its handlers and either moves the playlist
 * on or, while a newer command is loading, just stops. movie_ and volume_ are shared with readers
 * on other threads and are touched only under stateMutex_.
 */
#include "app/WNLocalAudioPlayer.h"

#include <cmath>
#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "app/WNSpeakerState.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/gstreamer/AudioMovie.h"

namespace {

std::string describe(const std::shared_ptr<platform::AudioMovie>& movie) {
    return movie ? movie->description() : "(null)";
}

}  // namespace

WNLocalAudioPlayer::WNLocalAudioPlayer(const WNAudioRetriever& retriever) : retriever_(retriever) {}

WNLocalAudioPlayer::~WNLocalAudioPlayer() {
    // The flag only asks a running download to give up. A completion that still arrives is turned
    // away by alive_, which expires with the members.
    if (download_) download_->store(true);
}

// Raising generation_ is what makes isWanted refuse older completions. settledGeneration_ stays
// behind until the new play is committed or fails, and that gap is what isNewerPlayPending
// reports.
uint64_t WNLocalAudioPlayer::beginNewPlay() {
    // Nobody wants the older download any more: it stops using the
    // network and the memory now rather than at its end.
    if (download_) download_->store(true);
    download_.reset();
    return ++generation_;
}

// The returned copy keeps the movie alive after the lock is released, so callers can use it
// without the mutex even if another movie becomes current meanwhile.
std::shared_ptr<platform::AudioMovie> WNLocalAudioPlayer::currentMovie() const {
    std::lock_guard lock(stateMutex_);
    return movie_;
}

float WNLocalAudioPlayer::volume() const {
    std::lock_guard lock(stateMutex_);
    return volume_;
}

// The movie stays in movie_, so resume can start the same one again.
void WNLocalAudioPlayer::pause() {
    auto movie = currentMovie();
    QXLogWithLevel(2, "pausing movie: %s", describe(movie).c_str());
    if (movie) movie->stop();
}

void WNLocalAudioPlayer::playFailed(const std::string& why) {
    // Whatever the cause (no owner, a failed download, data of a type that
    // is not played, data that does not decode), the old song stays
    // current and stopped, as the play command left it.
    platform::systemLogf("playSong failed: %s", why.c_str());
    // generation_ is the failed play's own number here: callers have either just passed isWanted
    // or just called beginNewPlay.
    settledGeneration_ = generation_;  // nothing is loading any more
}

void WNLocalAudioPlayer::resume() {
    auto movie = currentMovie();
    QXLogWithLevel(2, "resuming movie: %s", describe(movie).c_str());
    if (movie) movie->play();
}

void WNLocalAudioPlayer::cacheAndPlaySong(const std::shared_ptr<Song>& song) {
    if (!platform::mainQueue().isMainThread())
        throw std::logic_error("cacheAndPlaySong: invoked from secondary thread");
    // A null song leaves before beginNewPlay, so it neither stops the current movie nor cancels a
    // running download.
    if (!song) return;
    QXLogWithLevel(2, "cacheAndPlaySong song: %s", song->title().value_or("(null)").c_str());
    uint64_t generation = beginNewPlay();
    auto url = downloadURLForSong(*song);
    pause();
    // The completion captures a raw this, so it also needs this weak pointer to tell whether the
    // player still exists.
    std::weak_ptr<bool> alive = alive_;
    download_ = retriever_.retrieveAudioDataForSong(
        song, url,
        [this, alive, generation, song](std::shared_ptr<const std::string> bytes,
                                        const std::string& error) {
            if (!isWanted(alive, this, generation, *song)) return;
            if (bytes) {
                playAudioFromData(std::move(bytes), song, generation);
            } else {
                playFailed(error);
            }
        });
}

// The alive check must come first, because reading generation_ of a destroyed player is invalid. A
// download started as generation 3 that finishes after another command has raised generation_ to 4
// is logged and dropped.
bool WNLocalAudioPlayer::isWanted(const std::weak_ptr<bool>& alive,
                                  const WNLocalAudioPlayer* player, uint64_t generation,
                                  const Song& song) {
    if (!alive.lock()) return false;  // the player is gone: touch nothing of it
    if (generation == player->generation_) return true;
    QXLogWithLevel(2, "dropping %s: a newer song was asked for",
                   song.title().value_or("(null)").c_str());
    return false;
}

void WNLocalAudioPlayer::playAudioFromData(std::shared_ptr<const std::string> bytes,
                                           const std::shared_ptr<Song>& song, uint64_t generation) {
    // The movie is prerolled off the main queue and committed when ready.
    platform::AudioMovie::load(std::move(bytes), "song.mp3", kPrerollTimeout,
                               playWhenLoaded(song, generation));
}

// The caller's generation is passed on rather than a new one taken, so a download and its preroll
// count as one command. The second isWanted check is needed because a newer command can arrive
// during the preroll.
platform::AudioMovie::LoadCompletion WNLocalAudioPlayer::playWhenLoaded(
    const std::shared_ptr<Song>& song, uint64_t generation) {
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, generation, song](std::shared_ptr<platform::AudioMovie> movie,
                                           const platform::AudioMovie::LoadError& error) {
        if (!isWanted(alive, this, generation, *song)) return;
        if (movie) {
            playLoadedMovie(movie, song, generation);
        } else {
            playFailed(error.text);
        }
    };
}

void WNLocalAudioPlayer::playSong(const std::shared_ptr<Song>& song) {
    if (!platform::mainQueue().isMainThread())
        throw std::logic_error("playSong: invoked from secondary thread");
    if (!song) return;
    pause();
    playAudioAtURL(downloadURLForSong(*song), song);
}

// An absolute path or a usable file URL is loaded directly, another scheme fails at once, and the
// rest, a missing or empty address included, goes to the retriever.
void WNLocalAudioPlayer::playAudioAtURL(const std::optional<std::string>& url,
                                        const std::shared_ptr<Song>& song) {
    if (!song) return;
    uint64_t generation = beginNewPlay();
    std::string address = url.value_or("");
    std::optional<std::string> path;
    if (!address.empty() && address[0] == '/') path = address;
    if (address.rfind("file://", 0) == 0) {
        // "file:///a%20b.mp3" or "file://localhost/...": a path on this machine.
        std::string rest = address.substr(7);
        // Cutting 9 characters removes "localhost" but keeps the slash: "localhost/a%20b.mp3"
        // becomes "/a%20b.mp3" and decodes to "/a b.mp3". With another host the rest does not
        // begin with a slash, so path stays empty and the address is refused below.
        if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
        auto decoded = QXString::stringByReplacingURLPercentEscapes(rest);
        if (!rest.empty() && rest[0] == '/' && decoded) path = *decoded;
    }
    if (path) {
        platform::AudioMovie::loadFile(*path, kPrerollTimeout, playWhenLoaded(song, generation));
        return;
    }
    if (!address.empty() && address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
        playFailed("cannot open " + address);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    download_ = retriever_.retrieveAudioForSong(
        song, url,
        [this, alive, generation, song](std::optional<std::string> file, const std::string& error) {
            if (!isWanted(alive, this, generation, *song)) return;
            if (file) {
                platform::AudioMovie::loadFile(*file, kPrerollTimeout,
                                               playWhenLoaded(song, generation));
            } else {
                playFailed(error);
            }
        });
}

void WNLocalAudioPlayer::playLoadedMovie(const std::shared_ptr<platform::AudioMovie>& movie,
                                         const std::shared_ptr<Song>& song, uint64_t generation) {
    std::weak_ptr<bool> alive = alive_;
    // The movie holds its handlers, so a strong pointer to it in them would form a cycle and it
    // would never be freed.
    std::weak_ptr<platform::AudioMovie> weakMovie = movie;
    movie->setHandlers(
        [this, alive, weakMovie] {
            auto m = weakMovie.lock();
            if (alive.lock() && m) movieDidEnd(m);
        },
        [this, alive, weakMovie](const std::string& error) {
            auto m = weakMovie.lock();
            if (alive.lock() && m) movieFailed(m, error);
        });
    // Declared outside the locked block so that the old movie is released on return, after the
    // mutex is free and the new movie has started.
    std::shared_ptr<platform::AudioMovie> old;
    float volume;
    {
        std::lock_guard lock(stateMutex_);
        old = std::move(movie_);
        movie_ = movie;
        volume = volume_;
    }
    // From here on this play no longer counts as pending, so the movie's own end can advance the
    // playlist.
    settledGeneration_ = generation;
    setCurrentlyPlayedSong(song);
    // The volume is set before play so that the song does not start at another level.
    movie->setVolume(volume);
    movie->play();
}

// The new generation comes first, so a song still loading cannot become current after the clear.
// The song itself is not reset here; stateDictionary reports "idle" because the movie is gone.
void WNLocalAudioPlayer::clearPlayedObject() {
    beginNewPlay();
    std::shared_ptr<platform::AudioMovie> old;
    {
        std::lock_guard lock(stateMutex_);
        old = std::move(movie_);
        movie_.reset();
    }
}

// After play 4 is committed both numbers are 4. The next command makes generation_ 5 and the play
// is pending until 5 is committed or fails. The numbers also differ after clearPlayedObject, but
// then no movie is current and the end handlers return before asking.
bool WNLocalAudioPlayer::isNewerPlayPending() const { return generation_ != settledGeneration_; }

void WNLocalAudioPlayer::movieDidEnd(const std::shared_ptr<platform::AudioMovie>& movie) {
    // A replaced movie can still report its end, and that must not skip the song that took its
    // place.
    if (movie != currentMovie()) return;
    // Advancing would start a newer generation and drop the song a newer
    // command is still loading: the old song just stops.
    if (isNewerPlayPending()) return pause();
    advanceToNextSong();
}

void WNLocalAudioPlayer::movieFailed(const std::shared_ptr<platform::AudioMovie>& movie,
                                     const std::string& error) {
    if (movie != currentMovie()) return;
    platform::systemLogf("playSong failed: %s", error.c_str());
    // This check must precede clearPlayedObject, which would begin a new generation and cancel the
    // newer song's load.
    if (isNewerPlayPending()) return pause();
    // A broken file must not stall the playlist: drop it and go on.
    clearPlayedObject();
    advanceToNextSong();
}

void WNLocalAudioPlayer::setVolume(float volume) {
    // Clamping would let NaN through, and infinity would turn into full volume, so both are
    // dropped first.
    if (!std::isfinite(volume)) return;
    volume = std::clamp(volume, 0.0f, 1.0f);
    {
        std::lock_guard lock(stateMutex_);
        volume_ = volume;
    }
    // Without a movie the value is still kept in volume_, and playLoadedMovie applies it to the
    // next song.
    if (auto movie = currentMovie()) movie->setVolume(volume);
}

void WNLocalAudioPlayer::setCurrentTime(float seconds) {
    if (auto movie = currentMovie()) movie->setCurrentTime(seconds);
}

int WNLocalAudioPlayer::currentTime() const {
    auto movie = currentMovie();
    if (!movie) return 0;
    // The cast cuts the fraction off, so 12.9 seconds gives 12; an unknown position counts as 0.
    return static_cast<int>(movie->currentTime().value_or(0));
}

std::optional<nlohmann::json> WNLocalAudioPlayer::stateDictionary() const {
    std::shared_ptr<platform::AudioMovie> movie;
    std::shared_ptr<Song> song;
    float volume;
    bool shuffle, hasNext;
    {
        // The movie, volume and next-song flag are taken under one lock so that they belong
        // together. The copied pointer lets the movie be queried after the lock is released.
        std::lock_guard lock(stateMutex_);
        movie = movie_;
        volume = volume_;
        hasNext = hasNextSongLocked();
    }
    song = currentlyPlayedSong();
    shuffle = this->shuffle();
    nlohmann::json record = {{"volume", WNSpeakerState::number(volume)}, {"shuffle", shuffle}};
    // An idle record still carries volume and shuffle, but reports no next song whatever the
    // playlist holds.
    if (!movie || !song) {
        record["state"] = "idle";
        record["hasNextSong"] = false;
        return record;
    }
    record.update(WNSpeakerState::songKeys(*song));
    record["state"] = movie->rate() != 0 ? "play" : "pause";
    record["hasNextSong"] = hasNext;
    // A duration or position that the movie does not know is left out of the record rather than
    // sent as 0.
    if (auto d = movie->duration()) record["duration"] = WNSpeakerState::number(float(*d));
    if (auto t = movie->currentTime()) record["currentTime"] = WNSpeakerState::number(float(*t));
    return record;
}

void WNLocalAudioPlayer::setStateDictionary(const nlohmann::json& record) {
    auto put = WNSpeakerState::putStateFromRecord(record);
    if (put.volume) setVolume(*put.volume);
    if (put.currentTime) setCurrentTime(*put.currentTime);
    if (put.shuffle) setShuffle(*put.shuffle);
}
