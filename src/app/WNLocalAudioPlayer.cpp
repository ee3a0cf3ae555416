#include "app/WNLocalAudioPlayer.h"

#include <cmath>
#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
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

WNLocalAudioPlayer::~WNLocalAudioPlayer() = default;

std::shared_ptr<platform::AudioMovie> WNLocalAudioPlayer::currentMovie() const {
    std::lock_guard lock(stateMutex_);
    return movie_;
}

float WNLocalAudioPlayer::volume() const {
    std::lock_guard lock(stateMutex_);
    return volume_;
}

void WNLocalAudioPlayer::pause() {
    auto movie = currentMovie();
    QXLogWithLevel(2, "pausing movie: %s", describe(movie).c_str());
    if (movie) movie->stop();
}

void WNLocalAudioPlayer::resume() {
    auto movie = currentMovie();
    QXLogWithLevel(2, "resuming movie: %s", describe(movie).c_str());
    if (movie) movie->play();
}

void WNLocalAudioPlayer::cacheAndPlaySong(const std::shared_ptr<Song>& song) {
    if (!platform::mainQueue().isMainThread())
        throw std::logic_error("cacheAndPlaySong: invoked from secondary thread");
    if (!song) return;
    QXLogWithLevel(2, "cacheAndPlaySong song: %s", song->title().value_or("(null)").c_str());
    uint64_t generation = ++generation_;
    auto url = downloadURLForSong(*song);
    pause();
    std::weak_ptr<bool> alive = alive_;
    retriever_.retrieveAudioDataForSong(
        song, url,
        [this, alive, generation, song](std::shared_ptr<const std::string> bytes,
                                        const std::string& error) {
            if (!isWanted(alive, this, generation, *song)) return;
            if (bytes) {
                playAudioFromData(std::move(bytes), song, generation);
            } else {
                platform::systemLogf("playSong failed: %s", error.c_str());
            }
        });
}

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
    std::weak_ptr<bool> alive = alive_;
    // The movie is prerolled off the main queue and committed when ready.
    platform::AudioMovie::load(
        std::move(bytes), "song.mp3", kPrerollTimeout,
        [this, alive, generation, song](std::shared_ptr<platform::AudioMovie> movie,
                                        const std::string& error) {
            if (!isWanted(alive, this, generation, *song)) return;
            if (movie) {
                playLoadedMovie(movie, song);
            } else {
                platform::systemLogf("playSong failed: %s", error.c_str());
            }
        });
}

void WNLocalAudioPlayer::playLoadedMovie(const std::shared_ptr<platform::AudioMovie>& movie,
                                         const std::shared_ptr<Song>& song) {
    std::weak_ptr<bool> alive = alive_;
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
    std::shared_ptr<platform::AudioMovie> old;
    float volume;
    {
        std::lock_guard lock(stateMutex_);
        old = std::move(movie_);
        movie_ = movie;
        volume = volume_;
    }
    setCurrentlyPlayedSong(song);
    movie->setVolume(volume);
    movie->play();
}

void WNLocalAudioPlayer::clearPlayedObject() {
    ++generation_;
    std::shared_ptr<platform::AudioMovie> old;
    {
        std::lock_guard lock(stateMutex_);
        old = std::move(movie_);
        movie_.reset();
    }
}

void WNLocalAudioPlayer::movieDidEnd(const std::shared_ptr<platform::AudioMovie>& movie) {
    if (movie == currentMovie()) advanceToNextSong();
}

void WNLocalAudioPlayer::movieFailed(const std::shared_ptr<platform::AudioMovie>& movie,
                                     const std::string& error) {
    if (movie != currentMovie()) return;
    // A broken file must not stall the playlist: drop it and go on.
    platform::systemLogf("playSong failed: %s", error.c_str());
    clearPlayedObject();
    advanceToNextSong();
}

void WNLocalAudioPlayer::setVolume(float volume) {
    if (!std::isfinite(volume)) return;
    volume = std::clamp(volume, 0.0f, 1.0f);
    {
        std::lock_guard lock(stateMutex_);
        volume_ = volume;
    }
    if (auto movie = currentMovie()) movie->setVolume(volume);
}

void WNLocalAudioPlayer::setCurrentTime(float seconds) {
    if (auto movie = currentMovie()) movie->setCurrentTime(seconds);
}

int WNLocalAudioPlayer::currentTime() const {
    auto movie = currentMovie();
    if (!movie) return 0;
    return static_cast<int>(movie->currentTime().value_or(0));
}

std::optional<nlohmann::json> WNLocalAudioPlayer::stateDictionary() const {
    std::shared_ptr<platform::AudioMovie> movie;
    std::shared_ptr<Song> song;
    float volume;
    bool shuffle, hasNext;
    {
        std::lock_guard lock(stateMutex_);
        movie = movie_;
        volume = volume_;
        hasNext = hasNextSongLocked();
    }
    song = currentlyPlayedSong();
    shuffle = this->shuffle();
    nlohmann::json record = {{"volume", WNSpeakerState::number(volume)}, {"shuffle", shuffle}};
    if (!movie || !song) {
        record["state"] = "idle";
        record["hasNextSong"] = false;
        return record;
    }
    record.update(WNSpeakerState::songKeys(*song));
    record["state"] = movie->rate() != 0 ? "play" : "pause";
    record["hasNextSong"] = hasNext;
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
