// Downloads the whole file of a song from the control service of the
// instance that owns it and hands the bytes to the main queue.
//
// Only a 200 reply with a non-empty body counts as the song; every request
// has a connect time-out, a low-speed abort and a total time-out, and the
// body a size cap, so a peer can neither stall a play command for ever nor
// fill the memory. There is no retry and no limit on simultaneous
// downloads; the caller decides which completion still matters.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
    };

    // The bytes, or none and why the download failed.
    using Completion =
        std::function<void(std::shared_ptr<const std::string> bytes, const std::string& error)>;

    WNAudioRetriever();
    explicit WNAudioRetriever(Limits limits) : limits_(limits) {}

    // The process-wide retriever with the default limits; made on first use
    // (once, also under concurrent first calls), never freed.
    static WNAudioRetriever& sharedWNAudioRetriever();

    // Any thread. Without a song or a URL the completion runs at once, on
    // the calling thread, with none. Otherwise a GET of `url` runs on the
    // global queue and the completion runs on the main queue.
    void retrieveAudioDataForSong(const std::shared_ptr<Song>& song,
                                  const std::optional<std::string>& url,
                                  Completion completion) const;

  private:
    Limits limits_;
};
