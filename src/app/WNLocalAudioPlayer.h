// The player of this instance's own audio output: downloads each song whole
// from the instance that owns it and plays it from memory
// (platform::AudioMovie), advancing at the end of every song.
//
// The last play command wins: every `cacheAndPlaySong` or `playSong` (and
// every `clearPlayedObject`) starts a new generation and cancels the
// download of the one before; a download or preroll that still finishes
// for an older one is dropped. A song that breaks down while
// playing is logged and skipped like a song that ended. The end of the
// old song while a newer one loads cancels nothing: it only stops. Callbacks that
// arrive after the player is gone do nothing.
//
// Threads: as WNAbstractLocalPlayer (main queue; `cacheAndPlaySong` throws
// std::logic_error from another thread). `stateDictionary`, `volume` and
// `currentTime` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/WNAbstractLocalPlayer.h"
#include "app/WNAudioRetriever.h"
#include "platform/gstreamer/AudioMovie.h"

class WNLocalAudioPlayer : public WNAbstractLocalPlayer {
  public:
    static constexpr float kDefaultVolume = 0.7f;
    // Longest wait for a downloaded song to be ready at the audio output.
    static constexpr std::chrono::milliseconds kPrerollTimeout{5000};

    // The retriever must outlive the player.
    explicit WNLocalAudioPlayer(
        const WNAudioRetriever& retriever = WNAudioRetriever::sharedWNAudioRetriever());
    ~WNLocalAudioPlayer() override;

    void pause() override;
    void resume() override;
    // Stops the current song, downloads `song` from its owner and plays it
    // once it is ready; until then the old song stays current, stopped. A
    // play that fails, whatever its cause (the owner cannot be reached, a
    // failed download, data of a type that is not played, anything but
    // MPEG audio and MPEG-4, see platform::AudioMovie, or data that does
    // not decode), logs "playSong failed: <why>" to the system log and
    // leaves the old song current, stopped.
    void cacheAndPlaySong(const std::shared_ptr<Song>& song) override;
    // Main queue (std::logic_error "playSong: invoked from secondary thread"
    // from another thread). Stops the current song and plays `song` from
    // its owner's download address through `playAudioAtURL`.
    void playSong(const std::shared_ptr<Song>& song);
    // Main queue. Plays `song` from `url`: a local file (an absolute path or
    // a "file:" URL) is opened as it is; an http address is first
    // downloaded whole into the temporary folder (never into memory) and
    // played from there. Until then the old song stays current, stopped. A
    // missing or unusable address, a failed download or undecodable audio
    // logs "playSong failed: <why>" to the system log and leaves the old
    // song current, stopped, as in `cacheAndPlaySong`.
    void playAudioAtURL(const std::optional<std::string>& url, const std::shared_ptr<Song>& song);
    void clearPlayedObject() override;
    // Clamped to [0, 1]; a value that is not finite is ignored.
    void setVolume(float volume) override;
    void setCurrentTime(float seconds) override;
    int currentTime() const override;
    // The audio player's state record; any thread.
    std::optional<nlohmann::json> stateDictionary() const override;
    // "volume", "currentTime" and "shuffle", each when present and usable
    // (WNSpeakerState::putStateFromRecord), in that order.
    void setStateDictionary(const nlohmann::json& record) override;

    float volume() const;

  private:
    std::shared_ptr<platform::AudioMovie> currentMovie() const;
    // Main queue: a new play command (or none): the download of the one
    // before is cancelled and its completions will be dropped.
    uint64_t beginNewPlay();
    // What a finished preroll for `generation` does.
    platform::AudioMovie::LoadCompletion playWhenLoaded(const std::shared_ptr<Song>& song,
                                                        uint64_t generation);
    // Main queue: whether a download or preroll started for `generation`
    // still matters: the player (`alive`) is there and nothing newer was
    // asked for. `player` is only looked at while `alive` holds.
    static bool isWanted(const std::weak_ptr<bool>& alive, const WNLocalAudioPlayer* player,
                         uint64_t generation, const Song& song);
    // Main queue: logs "playSong failed: <why>"; the play command is over.
    void playFailed(const std::string& why);
    void playAudioFromData(std::shared_ptr<const std::string> bytes,
                           const std::shared_ptr<Song>& song, uint64_t generation);
    // Main queue: makes `movie`, loaded for `generation`, the current one.
    void playLoadedMovie(const std::shared_ptr<platform::AudioMovie>& movie,
                         const std::shared_ptr<Song>& song, uint64_t generation);
    // Main queue: a play command newer than the current movie's is still
    // downloading or loading (neither committed nor failed).
    bool isNewerPlayPending() const;
    // Main queue: the current movie's end (or breakdown) moves the
    // playlist on, unless a newer play command is pending: then the old
    // song only stops, so the newer one still plays when it is ready.
    void movieDidEnd(const std::shared_ptr<platform::AudioMovie>& movie);
    void movieFailed(const std::shared_ptr<platform::AudioMovie>& movie, const std::string& error);

    const WNAudioRetriever& retriever_;
    std::shared_ptr<platform::AudioMovie> movie_;  // guarded by stateMutex_
    float volume_ = kDefaultVolume;                // guarded by stateMutex_
    uint64_t generation_ = 0;                      // main queue
    // Main queue: the newest generation whose song was committed or failed.
    uint64_t settledGeneration_ = 0;
    WNAudioRetriever::CancelFlag download_;  // main queue; the newest download
    // Callbacks hold it weakly: expired once the player is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
