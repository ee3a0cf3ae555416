// Finds a cover picture for an album on the product-search web service:
// signed item searches in the music index, page after page, until an item
// whose title equals the album title; then one of its cover images in the
// preferred size.
//
// Settings (platform::Preferences): "awsEndpoint" (a host, "host:port", or
// a URL with scheme "https" or "http"; a bare host means https),
// "awsAccessKeyID", "awsSecretAccessKey" (used only as the HMAC key, never
// logged), "awsMaxPages" (lowers the page limit a caller asks for when set
// below it; by default it leaves the artwork lookup's 200) and
// "logAWSTraffic" (read once when the adapter is made).
//
// Threads: one search at a time per adapter. `startDownloadingAlbumArtwork`
// blocks its caller until the adapter is free and must not be called on
// the main queue; the search runs on the global queue and never waits for
// the main queue; the completion and the notifications are queued to the
// main queue (the completion first). Every request has connect and total
// time-outs and a reply cap, and requests of one search are at least 1.3 s
// apart. `cancelSearches` ends the running search and every waiting one
// within about 1.3 s (shutdown); `runningMutex_` guards the running
// search's cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXMediaKit/Amazon/AWSXMLDocument.h"
#include "platform/BitmapImage.h"
#include "platform/Semaphore.h"

namespace platform {
class Preferences;
}

// This name and its text are spelt so on purpose: observers use them as they
// stand.
extern const char* const kAWSAdapterStartedSearchNofitication;
extern const char* const kAWSAdapterFoundExactMatchNotification;
extern const char* const kAWSAdapterFoundAlbumsNotification;

// The clock that spaces the requests of a search; tests give a fake one.
class AWSPacingClock {
  public:
    virtual ~AWSPacingClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleepUntil(std::chrono::steady_clock::time_point when) = 0;
};

class AWSAdapter : public std::enable_shared_from_this<AWSAdapter> {
  public:
    // "album", "imageURL", "imageURLMedium", "imageURLSmall"; each only when found.
    using AlbumDescription = std::map<std::string, std::string>;
    using Completion =
        std::function<void(std::optional<platform::BitmapImage> image, bool exactMatch)>;

    static constexpr std::chrono::milliseconds kRequestSpacing{1300};
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    static constexpr std::chrono::milliseconds kTotalTimeout{30000};
    static constexpr size_t kMaxImageBytes = 8u << 20;

    // The process's adapter over the standard preferences; made once.
    static std::shared_ptr<AWSAdapter> sharedInstance();
    // A separate adapter. `clock` nullptr: the steady clock and real sleep.
    static std::shared_ptr<AWSAdapter> create(platform::Preferences& preferences,
                                              std::shared_ptr<AWSPacingClock> clock = nullptr);

    // Waits until no other search of this adapter runs, then searches on the
    // global queue and returns. Throws std::logic_error on the main queue.
    void startDownloadingAlbumArtworkForArtist(const std::string& artist, const std::string& album,
                                               int64_t maxPages, Completion completion);

    // Any thread: the running search and every search started before this
    // call end soon with no image (their completions still run); searches
    // started later run normally.
    void cancelSearches();
    // Searches asked for so far, waiting ones included (tests).
    uint64_t searchesAskedFor() const { return lastTicket_.load(); }

    // The blocking, paged search. With an exact match the list holds just
    // that album and `foundExactMatch` is set.
    std::vector<AlbumDescription> albumsForArtist(const std::string& artist,
                                                  const std::string& album, int64_t maxPages,
                                                  bool& foundExactMatch);

    static AlbumDescription albumDescriptionFromXMLElement(const AWSXMLDocument::Element& item);

    static std::string escapeStringForRequest(const std::string& text);
    static std::string sortedRestParametersForDictionary(
        const std::map<std::string, std::string>& parameters);
    // The request URL: the endpoint's scheme and host, "/onca/xml", the
    // canonical query and "&Signature=" with the escaped signature.
    std::string hmacSignedRequestWithRestParameters(
        const std::map<std::string, std::string>& parameters, const std::string& key,
        const std::string& webserviceAddress) const;

    static std::optional<platform::BitmapImage> imageFromAlbumDescription(
        const AlbumDescription& album, int preferringSize,
        const std::shared_ptr<std::atomic<bool>>& cancelled = nullptr);
    // Nothing for no address, a failed load, a reply that is not a picture,
    // or a picture of exactly 1 by 1 pixel.
    static std::optional<platform::BitmapImage> imageFromURLString(
        const std::string& url, const std::shared_ptr<std::atomic<bool>>& cancelled = nullptr);

    int preferredImageSize() const { return preferredImageSize_.load(); }
    void setPreferredImageSize(int size) { preferredImageSize_.store(size); }

  private:
    AWSAdapter(platform::Preferences& preferences, std::shared_ptr<AWSPacingClock> clock);
    void runSearch(const std::string& artist, const std::string& album, int64_t maxPages,
                   const std::shared_ptr<std::atomic<bool>>& cancelled,
                   const Completion& completion);
    std::vector<AlbumDescription> searchPages(const std::string& artist, const std::string& album,
                                              int64_t maxPages, bool& foundExactMatch,
                                              const std::shared_ptr<std::atomic<bool>>& cancelled);
    void trafficLog(const char* format, const std::string& value) const;

    platform::Preferences& preferences_;
    std::shared_ptr<AWSPacingClock> clock_;
    platform::Semaphore awsAccessSemaphore_{1};
    const bool doLogAWSAdapter_;
    std::atomic<int> preferredImageSize_{0};
    // Every start takes a ticket; a cancel covers the tickets given so far.
    std::atomic<uint64_t> lastTicket_{0};
    std::atomic<uint64_t> cancelledThrough_{0};
    std::mutex runningMutex_;
    std::shared_ptr<std::atomic<bool>> runningSearchCancelled_;  // guarded by runningMutex_
};
