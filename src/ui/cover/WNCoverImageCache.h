// The covers of albums (or artists) at a given size, plain or with the
// glossy overlay, kept in memory for the run. A cover that is not held yet
// is looked up in the background while callers get nothing (and draw the
// default cover); when it arrives it is reduced to the size, decorated,
// kept as JPEG bytes and announced by kWNCoverImageCachedStoredImage
// (object: this cache; user info "artist" and "album" in lower case, "" for
// none). Observers then ask again for what they show.
//
// What is held, per (artist, album, width, height, gloss), names compared
// in lower case:
// - a key whose lookup is under way: kept until the lookup ends, never
//   evicted, so a cover is fetched once however many cells show it;
// - a cover: JPEG bytes, least recently used dropped beyond the count and
//   byte limits;
// - a key whose lookup found nothing: not looked up again while it is
//   remembered (its own least-recently-used list, so misses never push out
//   covers).
// Sizes are whole points (truncated); a size below 1 x 1, above the side
// limit or not a number is refused: no lookup, the default cover.
//
// Threads: requests, the delegate and the source's `canLookUp` on the main
// thread (the GUI thread, which also constructs the cache). Lookups
// complete on any thread and do their picture work there; `storeImageData`
// may be called from any thread and always posts on the main queue.
// `mutex_` guards the tables. The delegate is not owned.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "platform/BitmapImage.h"

class CoverImageCacheDelegateProtocol;
class Song;

// What the cache holds at most, and the largest cover side it makes.
struct WNCoverImageCacheLimits {
    size_t maxCovers = 512;            // at least the cells one screen shows
    size_t maxCoverBytes = 32u << 20;  // JPEG bytes of all covers
    size_t maxUnavailableKeys = 4096;  // remembered misses
    double maxSide = 2048;             // points, each side
};

class WNCoverImageCache {
  public:
    using Completion = std::function<void(std::optional<platform::BitmapImage> artwork)>;

    // Where covers come from. The process's cache asks the artwork
    // retriever with what its delegate gives; tests give a fake.
    class ArtworkSource {
      public:
        virtual ~ArtworkSource() = default;
        // Main thread: true when a lookup can start now (a control service
        // is known). False: nothing is stored, the next request asks again.
        virtual bool canLookUp(WNCoverImageCache& cache) = 0;
        // Main thread: looks up the art of `proxy` (artist and album, no
        // title). The completion runs exactly once, on any thread.
        virtual void lookUpArtwork(WNCoverImageCache& cache, const Song& proxy,
                                   Completion completion) = 0;
    };

    using Limits = WNCoverImageCacheLimits;

    // What is held under a key (tests, diagnostics).
    enum class EntryState { absent, lookupInProgress, notAvailable, cover };

    // The process's cache over the artwork retriever; made once on first
    // use (on the GUI thread), never freed.
    static WNCoverImageCache& sharedWNCoverImageCache();

    // A cache of its own (tests); `source` nullptr uses the artwork
    // retriever through the delegate. GUI thread (it reads the bundled
    // images). Lookups still running when it goes complete into nothing.
    explicit WNCoverImageCache(std::shared_ptr<ArtworkSource> source = nullptr,
                               Limits limits = Limits());
    ~WNCoverImageCache();
    WNCoverImageCache(const WNCoverImageCache&) = delete;
    WNCoverImageCache& operator=(const WNCoverImageCache&) = delete;

    // "%s@%s:(%d,%d)-%s": the artist and album in lower case ("" for
    // none), the width and height truncated, "glossy" or "plain". For logs:
    // the tables are keyed by the parts, so names holding "@" never meet.
    static std::string storageKeyForArtist(const std::optional<std::string>& artist,
                                           const std::optional<std::string>& album,
                                           const QSizeF& size, bool applyGlossEffect);

    // The held cover, else the default cover (one shared image for the
    // run). Starts a lookup on a miss as `imageForArtist` does.
    QImage artworkForArtist(const std::optional<std::string>& artist,
                            const std::optional<std::string>& album, const QSizeF& size,
                            bool applyGlossEffect);

    // The held cover decoded anew, or none: while its lookup runs, after a
    // lookup found nothing, or on a miss, which starts a lookup when the
    // source can (and marks the key as under way).
    std::optional<QImage> imageForArtist(const std::optional<std::string>& artist,
                                         const std::optional<std::string>& album,
                                         const QSizeF& size, bool applyGlossEffect);

    // Marks the key as under way and asks the source; the completion
    // decodes the picture (sizes checked on its header first), reduces and
    // decorates it and stores it as JPEG, or remembers the miss
    // ("Caching nil image for storage key %s" to the system log).
    // Nothing for a refused size or a key already under way. Main thread.
    void startLookupOperationForArtist(const std::optional<std::string>& artist,
                                       const std::optional<std::string>& album, const QSizeF& size,
                                       bool applyGlossEffect);

    // Keeps `jpegBytes` as the cover of the key (ending its lookup) and
    // posts kWNCoverImageCachedStoredImage on the main queue. Any thread.
    void storeImageData(const QByteArray& jpegBytes, const std::optional<std::string>& artist,
                        const std::optional<std::string>& album, const QSizeF& size,
                        bool applyGlossEffect);

    // `image` reduced to fit `size` (aspect kept, never enlarged) on an
    // opaque black canvas of the reduced size, with the glossy overlay
    // drawn over all of it when asked. Null for a null image or a refused
    // size. Any thread.
    QImage artworkFromImage(const QImage& image, const QSizeF& size, bool applyGlossEffect) const;

    // The default cover ("DefaultCover300x300.png", or a plain grey square
    // when the image is missing). The same image object every time.
    const QImage& defaultCover() const { return defaultCover_; }

    CoverImageCacheDelegateProtocol* coverImageCacheDelegate() const { return delegate_; }
    void setCoverImageCacheDelegate(CoverImageCacheDelegateProtocol* delegate) {
        delegate_ = delegate;
    }

    EntryState entryStateForArtist(const std::optional<std::string>& artist,
                                   const std::optional<std::string>& album, const QSizeF& size,
                                   bool applyGlossEffect) const;
    // What the covers take: their count and their JPEG bytes.
    size_t coverCount() const;
    size_t coverBytes() const;

    // JPEG quality of the stored covers.
    static constexpr int kJPEGQuality = 80;

  private:
    struct Key {
        std::string artist, album;  // lower case
        int width, height;
        bool glossy;
        auto operator<=>(const Key&) const = default;
    };
    struct Cover {
        QByteArray bytes;
        std::list<Key>::iterator use;
    };
    // The tables; shared with the completions of lookups, which may end
    // after the cache.
    struct Store {
        mutable std::mutex mutex_;
        Limits limits;
        std::set<Key> inProgress;                         // guarded by mutex_
        std::map<Key, Cover> covers;                      // guarded by mutex_
        std::list<Key> coverUse;                          // most recent first; mutex_
        size_t coverBytes = 0;                            // guarded by mutex_
        std::map<Key, std::list<Key>::iterator> missing;  // guarded by mutex_
        std::list<Key> missingUse;                        // most recent first; mutex_
        bool cacheGone = false;                           // guarded by mutex_
    };
    class RetrieverSource;

    std::optional<Key> keyFor(const std::optional<std::string>& artist,
                              const std::optional<std::string>& album, const QSizeF& size,
                              bool applyGlossEffect) const;
    static std::string keyText(const Key& key);
    static void completeLookup(const std::shared_ptr<Store>& store, WNCoverImageCache* cache,
                               const Key& key, const QImage& overlay,
                               std::optional<platform::BitmapImage> artwork);
    static QImage decorate(const QImage& image, const QSizeF& size, const QImage& overlay,
                           bool glossy);
    static void storeCover(const std::shared_ptr<Store>& store, WNCoverImageCache* cache,
                           const Key& key, const QByteArray& bytes);

    std::shared_ptr<Store> store_;
    std::shared_ptr<ArtworkSource> source_;
    CoverImageCacheDelegateProtocol* delegate_ = nullptr;  // main thread
    QImage defaultCover_;                                  // set once at construction
    QImage overlay_;                                       // set once at construction
};
