// Downloads the whole file of a song from the control service of the
// instance that owns it, either into memory (handed to the main queue as
// bytes) or into the per-process temporary folder in this user's own
// "Wavenest Audio" (QXFileManager::temporaryDirectoryWithName; handed over
// as the file's path).
//
// Only a 200 reply with a non-empty body counts as the song; every request
// has a connect time-out, a low-speed abort and a total time-out, and the
// body a size cap, so a peer can neither stall a play command for ever nor
// fill the memory. The bytes of all in-memory downloads together, from the
// first byte received for as long as anybody holds them, stay below
// `Limits::maxTotalBytes`: a download that would go beyond fails. Every
// download can be cancelled; there is no retry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Song;

class WNAudioRetriever {
  public:
    struct Limits {
        std::chrono::milliseconds connectTimeout{5000};
        // Below this many bytes per second for `lowSpeedTime`: given up.
        size_t lowSpeedBytesPerSecond = 16u << 10;
        std::chrono::seconds lowSpeedTime{20};
        std::chrono::milliseconds totalTimeout{30 * 60 * 1000};
        size_t maxBytes = size_t{512} << 20;
        // All in-memory downloads together: room for the song playing and
        // the next one on its way.
        size_t maxTotalBytes = size_t{1} << 30;
    };

    // The bytes, or none and why the download failed.
    using Completion =
        std::function<void(std::shared_ptr<const std::string> bytes, const std::string& error)>;
    // The downloaded file's path, or none and why the download failed.
    using FileCompletion =
        std::function<void(std::optional<std::string> path, const std::string& error)>;
    // Set it to true (any thread) to give a download up: the request ends
    // within about a second and the completion gets none ("cancelled").
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    static constexpr const char* kTemporaryFolderName = "Wavenest Audio";

    WNAudioRetriever();
    explicit WNAudioRetriever(Limits limits) : limits_(limits) {}

    // The process-wide retriever with the default limits; made on first use
    // (once, also under concurrent first calls), never freed.
    static WNAudioRetriever& sharedWNAudioRetriever();

    // Any thread. Without a song or a URL the completion runs at once, on
    // the calling thread, with none, and the answer is null. Otherwise a GET
    // of `url` runs on the global queue, the completion runs on the main
    // queue, and the answer cancels it.
    CancelFlag retrieveAudioDataForSong(const std::shared_ptr<Song>& song,
                                        const std::optional<std::string>& url,
                                        Completion completion) const;

    // The same, with the body written straight into a file: once the whole
    // song is there, the temporary folder is emptied of earlier downloads
    // (a file that cannot be removed is logged) and the song appears in it
    // whole, as "." + its identifier (made a safe file name) + ".mp3".
    CancelFlag retrieveAudioForSong(const std::shared_ptr<Song>& song,
                                    const std::optional<std::string>& url,
                                    FileCompletion completion) const;

    // ".<id>.mp3" with every "/" and control character of the id replaced
    // by "_" and the id cut to 200 bytes.
    static std::string temporaryFileNameForSongID(const std::string& songID);

    // Bytes of in-memory downloads under way or still held. Any thread.
    size_t bytesHeld() const { return *held_; }

  private:
    Limits limits_;
    std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
    // Emptying the temporary folder and adding a song to it are one step.
    std::shared_ptr<std::mutex> folderMutex_ = std::make_shared<std::mutex>();
};
