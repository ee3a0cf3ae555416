#include "app/WNArtworkRetriever.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "QXMediaKit/Amazon/AWSAdapter.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNDataRetriever.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

// Calls the caller's completion once, on the global queue; later calls do nothing.
class CompletionOnce {
  public:
    explicit CompletionOnce(WNArtworkRetriever::Completion completion)
        : completion_(std::move(completion)) {}

    void operator()(std::optional<platform::BitmapImage> artwork) {
        // The exchange lets exactly one caller through, even when two threads arrive together, so
        // the completion is moved out only once.
        if (called_.exchange(true)) return;
        // Run on the global queue, a slow completion holds up no lookup, and stopLookups, which
        // waits for the lookup queue, doesn't wait for it.
        platform::globalQueue().async(
            [completion = std::move(completion_), artwork = std::move(artwork)] {
                try {
                    completion(artwork);
                } catch (const std::exception& e) {
                    platform::systemLogf("artwork completion failed: %s", e.what());
                }
            });
    }

  private:
    WNArtworkRetriever::Completion completion_;
    std::atomic<bool> called_{false};
};

}  // namespace

// One lookup on the pool: the copies in turn, then the product search.
class WNArtworkRetriever::Lookup {
  public:
    Lookup(WNArtworkRetriever& owner, std::shared_ptr<Song> standIn, WNDataRetriever& dataRetriever,
           WNBonjourBrowser& browser, std::string localServiceID, bool tryAmazon,
           std::shared_ptr<CompletionOnce> finish, std::shared_ptr<std::atomic<bool>> cancelled)
        : owner_(owner),
          standIn_(std::move(standIn)),
          dataRetriever_(dataRetriever),
          browser_(browser),
          localServiceID_(std::move(localServiceID)),
          tryAmazon_(tryAmazon),
          finish_(std::move(finish)),
          cancelled_(std::move(cancelled)) {}

    // An exception still ends in an answer to the caller. If the lookup had already answered
    // before throwing, the second call does nothing.
    void run() {
        try {
            runLookup();
        } catch (const std::exception& e) {
            platform::systemLogf("artwork lookup failed: %s", e.what());
            (*finish_)(std::nullopt);
        }
    }

  private:
    void runLookup() {
        if (cancelled_->load()) return (*finish_)(std::nullopt);
        auto copies = dataRetriever_.retrieveSongsForProxy(*standIn_);
        std::optional<platform::BitmapImage> art;
        // Each round takes one copy out of the list, so the loop ends after at most as many
        // requests as there are copies.
        while (!copies.empty() && !art && !cancelled_->load()) {
            // The list's size stands for "no local copy found". With three copies and the local
            // one at index 1, that one is tried first; if it gives no image, the next pick is
            // random() % 2 among the other two.
            size_t pick = copies.size();
            for (size_t i = 0; i < copies.size(); ++i) {
                if (copies[i]->serviceID() == localServiceID_) {
                    pick = i;
                    break;
                }
            }
            if (pick == copies.size()) pick = static_cast<size_t>(random()) % copies.size();
            auto copy = copies[pick];
            copies.erase(copies.begin() + static_cast<std::ptrdiff_t>(pick));
            art = artworkOfCopy(*copy);
        }
        // An image already found is delivered even if the lookup was cancelled meanwhile;
        // cancelling only keeps the product search from starting.
        if (art || !tryAmazon_ || cancelled_->load()) return (*finish_)(std::move(art));

        std::string artist = standIn_->artist().value_or("");
        std::string album = standIn_->album().value_or("");
        QXLog("trying amazon for artist: %s", artist.c_str());
        // The search may answer after this lookup is gone, so its callback holds copies of the
        // completion and the limits instead of this object.
        auto finish = finish_;
        Limits limits = owner_.limits_;
        owner_.productSearch_->startDownloadingAlbumArtworkForArtist(
            artist, album, kProductSearchPageLimit,
            [finish, limits](std::optional<platform::BitmapImage> image, bool) {
                if (image && !isWithinLimits(*image, limits)) image.reset();
                (*finish)(std::move(image));
            });
    }

    std::optional<platform::BitmapImage> artworkOfCopy(const Song& copy) {
        auto serviceID = copy.serviceID();
        auto songID = copy.songID();
        if (!serviceID || !songID || songID->empty()) return std::nullopt;
        auto base = browser_.URLStringForControlServiceWithID(*serviceID);
        if (!base) {
            QXLogWithLevel(2, "artwork: the owner of a copy cannot be reached: %s",
                           serviceID->c_str());
            return std::nullopt;
        }
        platform::HttpClientRequest request;
        request.url = *base + "/artwork?songID=" +
                      QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(*songID);
        request.connectTimeout = owner_.limits_.connectTimeout;
        request.totalTimeout = owner_.limits_.totalTimeout;
        request.maxReplyBytes = owner_.limits_.maxReplyBytes;
        // The same flag that stopLookups sets, so a stop concerns this request as well as the loop
        // around it.
        request.cancelled = cancelled_;
        auto reply = platform::HttpClient::perform(request);
        if (!reply.error.empty()) {
            QXLogWithLevel(2, "artwork request to %s failed: %s", base->c_str(),
                           reply.error.c_str());
        }
        // A failed request comes out as no image here, which sends the loop on to the next copy.
        return artworkFromReply(reply, owner_.limits_);
    }

    // Held by reference: the retriever, the data retriever and the browser must outlive the
    // lookup. stopLookups returns only once the queue is idle.
    WNArtworkRetriever& owner_;
    std::shared_ptr<Song> standIn_;
    WNDataRetriever& dataRetriever_;
    WNBonjourBrowser& browser_;
    const std::string localServiceID_;
    const bool tryAmazon_;
    std::shared_ptr<CompletionOnce> finish_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

WNArtworkRetriever& WNArtworkRetriever::sharedWNArtworkRetriever() {
    // Never deleted, so no destructor runs at process exit while lookups may still be going.
    static auto* shared = new WNArtworkRetriever(AWSAdapter::sharedInstance());
    return *shared;
}

WNArtworkRetriever::WNArtworkRetriever(std::shared_ptr<AWSAdapter> productSearch, Limits limits)
    : productSearch_(std::move(productSearch)),
      limits_(limits),
      downloadOperationQueue_(
          std::make_unique<platform::GlobalQueue>("com.wavenest.artwork", kMaxConcurrentLookups)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    // Thrown before the first use of the pointer. As the constructor doesn't finish, the
    // destructor, which would use it too, isn't run.
    if (!productSearch_) throw std::logic_error("Invalid parameter not satisfying: productSearch");
    productSearch_->setPreferredImageSize(kPreferredProductSearchImageSize);
}

WNArtworkRetriever::~WNArtworkRetriever() { stopLookups(); }

std::shared_ptr<std::atomic<bool>> WNArtworkRetriever::currentCancelFlag() {
    // stopLookups replaces the pointer itself, so even copying it needs the lock.
    std::lock_guard lock(flagMutex_);
    return cancelled_;
}

void WNArtworkRetriever::retrieveArtworkDataForSongProxy(const Song& proxy,
                                                         WNDataRetriever& dataRetriever,
                                                         WNBonjourBrowser& bonjourBrowser,
                                                         const std::string& localServiceID,
                                                         bool tryAmazon, Completion completion) {
    auto finish = std::make_shared<CompletionOnce>(std::move(completion));
    auto artist = proxy.artist();
    if (!artist || artist->empty()) return (*finish)(std::nullopt);
    auto album = proxy.album();
    // An empty album counts as no album given.
    if (album && album->empty()) album.reset();
    auto title = proxy.lowercaseTitle();

    std::shared_ptr<Song> standIn;
    if (!title || title->empty()) {
        auto proxies = dataRetriever.songProxiesForArtistName(*artist, album);
        if (proxies.empty()) return (*finish)(std::nullopt);
        // Without a title, the first song known for the artist, and album if given, stands for the
        // whole request.
        standIn = proxies.front();
    } else {
        if (!album) return (*finish)(std::nullopt);  // a title alone names no copies
        standIn = Song::song();
        standIn->setArtist(artist);
        standIn->setAlbum(album);
        standIn->setLowercaseTitle(title);
    }
    // The flag is taken when the request is made: a lookup still queued when stopLookups runs ends
    // without an image, while one requested afterwards gets the new flag.
    auto lookup = std::make_shared<Lookup>(*this, std::move(standIn), dataRetriever, bonjourBrowser,
                                           localServiceID, tryAmazon, finish, currentCancelFlag());
    downloadOperationQueue_->async([lookup] { lookup->run(); });
}

void WNArtworkRetriever::stopLookups() {
    {
        // Setting the old flag and replacing it under one lock means no request can pick up a flag
        // that is already set.
        std::lock_guard lock(flagMutex_);
        cancelled_->store(true);
        cancelled_ = std::make_shared<std::atomic<bool>>(false);
    }
    productSearch_->cancelSearches();
    downloadOperationQueue_->waitIdle();
    // A lookup may have started its search just as the flag turned.
    productSearch_->cancelSearches();
}

bool WNArtworkRetriever::isWithinLimits(const platform::BitmapImage& image, const Limits& limits) {
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int holds.
    return image.width() > 0 && image.height() > 0 && image.width() <= limits.maxPixelSide &&
           image.height() <= limits.maxPixelSide &&
           static_cast<int64_t>(image.width()) * image.height() <= limits.maxPixels;
}

std::optional<platform::BitmapImage> WNArtworkRetriever::artworkFromReply(
    const platform::HttpClientResponse& reply, const Limits& limits) {
    // The byte size is checked before decoding, the dimensions only afterwards, when they are
    // known. A body of exactly maxReplyBytes still passes.
    if (!reply.error.empty() || reply.status != 200 || reply.body.empty() ||
        reply.body.size() > limits.maxReplyBytes) {
        return std::nullopt;
    }
    auto image = platform::BitmapImage::imageWithData(reply.body);
    if (!image || !isWithinLimits(*image, limits)) return std::nullopt;
    return image;
}
