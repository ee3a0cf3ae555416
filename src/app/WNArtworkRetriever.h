// Finds the album art of a song proxy: asks the control service of each
// instance that holds a copy of the song for that copy's artwork ("GET
// /artwork?songID=<id>"), this instance's own copy first and the others in
// random order, and falls back to the product search when no copy has art.
// Only a 200 reply whose bytes are a picture within the size limits counts;
// an owner that cannot be reached, or a copy without art, moves on to the
// next copy.
//
// Threads: `retrieveArtworkDataForSongProxy` may be called from any thread
// but a lookup's own; the lookups run on the retriever's pool (at most
// kMaxConcurrentLookups at once); the completion runs exactly once, on the
// global queue, never on the calling thread. The data retriever and the
// browser passed in are used by the lookup until it completes: their owner
// calls `stopLookups` before it drops them. `flagMutex_` guards
// `cancelled_`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/Song.h"
#include "platform/BitmapImage.h"
#include "platform/HttpClient.h"

class AWSAdapter;
class WNBonjourBrowser;
class WNDataRetriever;
namespace platform {
class GlobalQueue;
}

// Limits of one artwork request and of the pictures that count as art.
struct WNArtworkLimits {
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds totalTimeout{10000};
    size_t maxReplyBytes = 16u << 20;
    int maxPixelSide = 8192;
    int64_t maxPixels = 16 << 20;
};

class WNArtworkRetriever {
  public:
    using Completion = std::function<void(std::optional<platform::BitmapImage> artwork)>;

    using Limits = WNArtworkLimits;

    static constexpr size_t kMaxConcurrentLookups = 16;
    static constexpr int64_t kProductSearchPageLimit = 200;
    static constexpr int kPreferredProductSearchImageSize = 2;  // medium first

    // The process's retriever over the shared product search; made once
    // (also under concurrent first calls), never freed.
    static WNArtworkRetriever& sharedWNArtworkRetriever();

    // A retriever with a pool of its own (tests). Sets the product search's
    // preferred image size. The destructor stops its lookups.
    explicit WNArtworkRetriever(std::shared_ptr<AWSAdapter> productSearch,
                                Limits limits = Limits());
    ~WNArtworkRetriever();
    WNArtworkRetriever(const WNArtworkRetriever&) = delete;
    WNArtworkRetriever& operator=(const WNArtworkRetriever&) = delete;

    // The proxy needs an artist; without a title the first song of the
    // album (or of the artist, without an album) in song order stands for
    // it. The product search, when `tryAmazon`, uses that stand-in's artist
    // and album. Every failure completes with none.
    void retrieveArtworkDataForSongProxy(const Song& proxy, WNDataRetriever& dataRetriever,
                                         WNBonjourBrowser& bonjourBrowser,
                                         const std::string& localServiceID, bool tryAmazon,
                                         Completion completion);

    // Ends every lookup asked for so far soon (their completions get none),
    // cancels their requests and product searches, and waits until no
    // lookup runs. Later requests work as usual. Not from a lookup's thread.
    void stopLookups();

    // The art in an artwork reply: status 200, 1 byte to the reply cap, a
    // picture whose header gives a size within the limits; else none.
    static std::optional<platform::BitmapImage> artworkFromReply(
        const platform::HttpClientResponse& reply, const Limits& limits);
    static bool isWithinLimits(const platform::BitmapImage& image, const Limits& limits);

  private:
    class Lookup;

    std::shared_ptr<std::atomic<bool>> currentCancelFlag();

    std::shared_ptr<AWSAdapter> productSearch_;
    const Limits limits_;
    std::unique_ptr<platform::GlobalQueue> downloadOperationQueue_;
    std::mutex flagMutex_;
    // Turned true by stopLookups for the lookups asked for before it.
    std::shared_ptr<std::atomic<bool>> cancelled_;  // guarded by flagMutex_
};
