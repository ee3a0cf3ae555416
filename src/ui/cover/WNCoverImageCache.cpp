/*
 * Keeps finished covers as JPEG bytes, keyed by lower-case artist and album, whole-point size and
 * gloss. A request is answered from memory or starts a lookup through the source; its completion
 * scales and decorates the picture, then files it and posts a notification, or records the key as
 * missing. These records live in a Store guarded by one mutex and shared with pending completions,
 * so a completion can finish after the cache is gone. Both covers and missing keys are bounded,
 * dropping the least recently used first.
 */
#include "ui/cover/WNCoverImageCache.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <cmath>
#include <exception>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/CoverImageCacheDelegateProtocol.h"
#include "app/Song.h"
#include "app/WNArtworkRetriever.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "ui/QXImage.h"
#include "ui/WNImages.h"

namespace {

constexpr const char* kDefaultCoverName = "DefaultCover300x300.png";
constexpr const char* kOverlayName = "CoverArtwork-Overlay.png";

const char* glossText(bool glossy) { return glossy ? "glossy" : "plain"; }

// Absent and empty names give the same key, as do names differing only in letter case.
std::string lowercaseOrEmpty(const std::optional<std::string>& text) {
    return text ? QXUnicode::lowercase(*text) : std::string();
}

// A size as whole points, or none when it cannot be a cover's.
std::optional<std::pair<int, int>> wholeSize(const QSizeF& size, double maxSide) {
    const double w = size.width(), h = size.height();
    // Needed before the range test, because NaN would pass every comparison in it.
    if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    if (w < 1 || h < 1 || w > maxSide || h > maxSide) return std::nullopt;
    // Fractions are cut off, so 170.9 by 170.2 shares its covers with 170 by 170.
    return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
}

QByteArray jpegBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(WNCoverImageCache::kJPEGQuality);
    // An empty array stands for failure, which completeLookup treats like having no picture.
    if (!writer.write(image)) return {};
    return bytes;
}

}  // namespace

// The process's source: the artwork retriever with the delegate's data
// retriever, Bonjour browser and local service ID, product search allowed.
class WNCoverImageCache::RetrieverSource final : public ArtworkSource {
  public:
    // Requires at least one control service to have been found. While this is false,
    // imageForArtist starts no lookup and records nothing, so a later request tries again.
    bool canLookUp(WNCoverImageCache& cache) override {
        auto* delegate = cache.coverImageCacheDelegate();
        if (!delegate) return false;
        auto* browser = delegate->bonjourBrowserForCoverImageCache(cache);
        return browser && !browser->foundControlServices().empty();
    }

    void lookUpArtwork(WNCoverImageCache& cache, const Song& proxy,
                       Completion completion) override {
        auto* delegate = cache.coverImageCacheDelegate();
        WNBonjourBrowser* browser =
            delegate ? delegate->bonjourBrowserForCoverImageCache(cache) : nullptr;
        // The completion has to run here too, otherwise the key would stay in progress and block
        // later lookups. None makes it count as missing.
        if (!delegate || !browser) {
            completion(std::nullopt);
            return;
        }
        WNArtworkRetriever::sharedWNArtworkRetriever().retrieveArtworkDataForSongProxy(
            proxy, delegate->dataRetrieverForCoverImageCache(cache), *browser,
            delegate->localServiceIDForCoverImageCache(cache), true, std::move(completion));
    }
};

WNCoverImageCache& WNCoverImageCache::sharedWNCoverImageCache() {
    // Allocated once and never deleted, so its destructor does not run at process exit.
    static WNCoverImageCache* shared = new WNCoverImageCache();
    return *shared;
}

WNCoverImageCache::WNCoverImageCache(std::shared_ptr<ArtworkSource> source, Limits limits)
    : store_(std::make_shared<Store>()), source_(std::move(source)) {
    store_->limits = limits;
    if (!source_) source_ = std::make_shared<RetrieverSource>();
    defaultCover_ = WNImages::named(kDefaultCoverName).toImage();
    if (defaultCover_.isNull()) {
        // WNImages has logged the missing file; a plain cover stands in.
        defaultCover_ = QImage(300, 300, QImage::Format_ARGB32_Premultiplied);
        defaultCover_.fill(QColor(96, 96, 96));
    }
    // When this image is null, decorate leaves out the gloss.
    overlay_ = WNImages::named(kOverlayName).toImage();
}

WNCoverImageCache::~WNCoverImageCache() {
    // Pending completions hold their own reference to the Store. Once they see the flag they still
    // file their cover but no longer post with this object as sender.
    std::lock_guard<std::mutex> lock(store_->mutex_);
    store_->cacheGone = true;
}

// Gives text such as "artist@album:(170,170)-glossy", used for storage keys and log lines; the
// maps themselves are searched by Key.
std::string WNCoverImageCache::keyText(const Key& key) {
    return key.artist + "@" + key.album + ":(" + std::to_string(key.width) + "," +
           std::to_string(key.height) + ")-" + glossText(key.glossy);
}

std::string WNCoverImageCache::storageKeyForArtist(const std::optional<std::string>& artist,
                                                   const std::optional<std::string>& album,
                                                   const QSizeF& size, bool applyGlossEffect) {
    // Truncated toward zero; a size that is no number writes 0.
    auto side = [](double v) {
        // The bound keeps the conversion within the range of int. Unlike keyFor, this refuses no
        // size: 0.5 simply becomes 0.
        return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int>(v) : 0;
    };
    return keyText(Key{lowercaseOrEmpty(artist), lowercaseOrEmpty(album), side(size.width()),
                       side(size.height()), applyGlossEffect});
}

// None means the size is refused; callers then neither read nor change the store.
std::optional<WNCoverImageCache::Key> WNCoverImageCache::keyFor(
    const std::optional<std::string>& artist, const std::optional<std::string>& album,
    const QSizeF& size, bool applyGlossEffect) const {
    auto whole = wholeSize(size, store_->limits.maxSide);
    if (!whole) return std::nullopt;
    return Key{lowercaseOrEmpty(artist), lowercaseOrEmpty(album), whole->first, whole->second,
               applyGlossEffect};
}

QImage WNCoverImageCache::artworkForArtist(const std::optional<std::string>& artist,
                                           const std::optional<std::string>& album,
                                           const QSizeF& size, bool applyGlossEffect) {
    auto image = imageForArtist(artist, album, size, applyGlossEffect);
    // The default cover stands for a running lookup, a missing picture and a refused size alike;
    // imageForArtist returns none for these.
    return image ? *image : defaultCover_;
}

std::optional<QImage> WNCoverImageCache::imageForArtist(const std::optional<std::string>& artist,
                                                        const std::optional<std::string>& album,
                                                        const QSizeF& size, bool applyGlossEffect) {
    auto key = keyFor(artist, album, size, applyGlossEffect);
    if (!key) return std::nullopt;
    QByteArray bytes;
    {
        // Held only for the search. Decoding below needs no lock, and
        // startLookupOperationForArtist takes this same non-recursive mutex, so calling it from
        // inside this block would deadlock.
        std::lock_guard<std::mutex> lock(store_->mutex_);
        Store& s = *store_;
        if (s.inProgress.count(*key)) return std::nullopt;
        if (auto miss = s.missing.find(*key); miss != s.missing.end()) {
            // Splicing moves the key to the front as most recently used without invalidating the
            // list iterator kept in the map. Covers are handled the same way below.
            s.missingUse.splice(s.missingUse.begin(), s.missingUse, miss->second);
            return std::nullopt;
        }
        if (auto cover = s.covers.find(*key); cover != s.covers.end()) {
            s.coverUse.splice(s.coverUse.begin(), s.coverUse, cover->second.use);
            bytes = cover->second.bytes;
        }
    }
    if (!bytes.isEmpty()) {
        QImage image = QImage::fromData(bytes, "JPEG");
        if (!image.isNull()) return image;
        return std::nullopt;
    }
    if (source_->canLookUp(*this))
        startLookupOperationForArtist(artist, album, size, applyGlossEffect);
    return std::nullopt;
}

void WNCoverImageCache::startLookupOperationForArtist(const std::optional<std::string>& artist,
                                                      const std::optional<std::string>& album,
                                                      const QSizeF& size, bool applyGlossEffect) {
    auto key = keyFor(artist, album, size, applyGlossEffect);
    if (!key) return;
    {
        std::lock_guard<std::mutex> lock(store_->mutex_);
        // The lock was released since imageForArtist looked, so another thread may have started
        // the same key. The insert decides, letting one lookup run per key at a time.
        if (!store_->inProgress.insert(*key).second) return;
    }
    auto proxy = Song::song();
    // The source gets the lower-case names from the key, not the caller's spelling.
    proxy->setArtist(key->artist);
    proxy->setAlbum(key->album);
    QXLogWithLevel(3, "starting cover lookup operation for artist '%s' and album '%s' - size %s %s",
                   key->artist.c_str(), key->album.c_str(),
                   QXImage::sizeText(size).toUtf8().constData(), glossText(applyGlossEffect));
    // The lambda holds the Store by shared pointer and the overlay by value, so it needs nothing
    // from the cache object. The cache pointer only serves as the notification's sender.
    std::shared_ptr<Store> store = store_;
    WNCoverImageCache* cache = this;
    QImage overlay = overlay_;
    Key lookedUp = *key;
    auto completion = [store, cache, lookedUp, overlay](std::optional<platform::BitmapImage> art) {
        completeLookup(store, cache, lookedUp, overlay, std::move(art));
    };
    try {
        // The source may run the completion before returning, as RetrieverSource does without a
        // delegate. The completion locks the mutex, so it must not be held here.
        source_->lookUpArtwork(*this, *proxy, std::move(completion));
    } catch (const std::exception& e) {
        platform::systemLogf("cover lookup for %s failed to start: %s", keyText(*key).c_str(),
                             e.what());
        std::lock_guard<std::mutex> lock(store_->mutex_);
        // A lookup that failed to start is not recorded as missing; removing the key lets the next
        // request try again.
        store_->inProgress.erase(*key);
    }
}

// Ends a lookup in one of two ways: bytes go to storeCover, while no artwork, an unreadable image
// or an exception leaves bytes empty and the key is filed as missing. Either way the key leaves
// inProgress. A missing key is not announced.
void WNCoverImageCache::completeLookup(const std::shared_ptr<Store>& store,
                                       WNCoverImageCache* cache, const Key& key,
                                       const QImage& overlay,
                                       std::optional<platform::BitmapImage> artwork) {
    // Data of a peer or the product search: nothing here may escape into
    // the queue that runs the completion.
    QByteArray bytes;
    try {
        QImage image;
        if (artwork) {
            // The header's size is checked before anything is decoded.
            image = QXImage::imageWithData(QByteArray::fromStdString(artwork->data()));
        }
        if (!image.isNull()) {
            QImage cover = decorate(image, QSizeF(key.width, key.height), overlay, key.glossy);
            if (!cover.isNull()) bytes = jpegBytes(cover);
        }
    } catch (const std::exception& e) {
        platform::systemLogf("cover for %s could not be made: %s", keyText(key).c_str(), e.what());
        bytes.clear();
    }
    if (!bytes.isEmpty()) {
        storeCover(store, cache, key, bytes);
        return;
    }
    platform::systemLogf("Caching nil image for storage key %s", keyText(key).c_str());
    std::lock_guard<std::mutex> lock(store->mutex_);
    Store& s = *store;
    s.inProgress.erase(key);
    // A second list entry for the same key would have no map entry pointing to it, and the two
    // would no longer match.
    if (s.missing.count(key)) return;
    s.missingUse.push_front(key);
    s.missing.emplace(key, s.missingUse.begin());
    while (s.missing.size() > s.limits.maxUnavailableKeys) {
        // The map entry goes first, since the key is read from the list's last node. With a limit
        // of 2, filing A, B and C drops A, which may then be looked up again.
        s.missing.erase(s.missingUse.back());
        s.missingUse.pop_back();
    }
}

QImage WNCoverImageCache::decorate(const QImage& image, const QSizeF& size, const QImage& overlay,
                                   bool glossy) {
    QImage reduced = QXImage::reducedAndResampledImageOfMaximumSize(image, size);
    if (reduced.isNull()) return {};
    // JPEG keeps no alpha: transparent parts become the canvas's black.
    QImage canvas(reduced.size(), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QPointF(0, 0), reduced);
    if (glossy && !overlay.isNull()) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setOpacity(1.0);
        // Stretches the whole overlay over the canvas, whatever the size of either.
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(canvas.size())), overlay,
                          QRectF(overlay.rect()));
    }
    // The painter refers to the canvas, so it is ended before the canvas is returned.
    painter.end();
    return canvas;
}

// Makes a cover in the caller's thread without reading or filling the store's entries; a refused
// size or a null image gives a null image.
QImage WNCoverImageCache::artworkFromImage(const QImage& image, const QSizeF& size,
                                           bool applyGlossEffect) const {
    auto whole = wholeSize(size, store_->limits.maxSide);
    if (!whole || image.isNull()) return {};
    return decorate(image, QSizeF(whole->first, whole->second), overlay_, applyGlossEffect);
}

// Files the bytes as given, without decoding them, and announces them like a looked-up cover.
// Empty bytes or a refused size change nothing.
void WNCoverImageCache::storeImageData(const QByteArray& jpegBytes,
                                       const std::optional<std::string>& artist,
                                       const std::optional<std::string>& album, const QSizeF& size,
                                       bool applyGlossEffect) {
    auto key = keyFor(artist, album, size, applyGlossEffect);
    if (!key || jpegBytes.isEmpty()) return;
    storeCover(store_, this, *key, jpegBytes);
}

void WNCoverImageCache::storeCover(const std::shared_ptr<Store>& store, WNCoverImageCache* cache,
                                   const Key& key, const QByteArray& bytes) {
    QXLogWithLevel(3, "storing cover for artist '%s' and album '%s' - size {%d, %d} %s",
                   key.artist.c_str(), key.album.c_str(), key.width, key.height,
                   glossText(key.glossy));
    {
        std::lock_guard<std::mutex> lock(store->mutex_);
        Store& s = *store;
        // A stored cover ends any lookup state: the key leaves both inProgress and missing, which
        // imageForArtist checks before covers.
        s.inProgress.erase(key);
        if (auto miss = s.missing.find(key); miss != s.missing.end()) {
            s.missingUse.erase(miss->second);
            s.missing.erase(miss);
        }
        if (auto old = s.covers.find(key); old != s.covers.end()) {
            // coverBytes is a running total, so a replaced cover is taken out first. At a total of
            // 100000, replacing 40000 bytes with 50000 gives 110000.
            s.coverBytes -= static_cast<size_t>(old->second.bytes.size());
            s.coverUse.erase(old->second.use);
            s.covers.erase(old);
        }
        s.coverUse.push_front(key);
        s.covers.emplace(key, Cover{bytes, s.coverUse.begin()});
        s.coverBytes += static_cast<size_t>(bytes.size());
        // The newest cover stays even when it alone passes the byte limit.
        while (s.covers.size() > 1 &&
               (s.covers.size() > s.limits.maxCovers || s.coverBytes > s.limits.maxCoverBytes)) {
            // The back of coverUse is the cover unused for longest. List and map entries are added
            // and removed together, so this search finds its entry.
            auto oldest = s.covers.find(s.coverUse.back());
            s.coverBytes -= static_cast<size_t>(oldest->second.bytes.size());
            s.covers.erase(oldest);
            s.coverUse.pop_back();
        }
        // Read under the same lock the destructor takes to set it. The cover is already filed,
        // only the announcement is left out.
        if (s.cacheGone) return;
    }
    // Observers compare the sender only; the cache is not owned here.
    std::shared_ptr<void> sender(static_cast<void*>(cache), [](void*) {});
    // Posted after the lock is released, because an observer may ask the cache at once, as the
    // artwork controller does, and that request takes the mutex. The names sent are the lower-case
    // ones from the key.
    platform::NotificationCenter::defaultCenter().post(
        kWNCoverImageCachedStoredImage, sender,
        nlohmann::json{{kWNCoverImageArtistKey, key.artist}, {kWNCoverImageAlbumKey, key.album}});
}

// Checks in the same order as imageForArtist, so it names the state that would decide a request.
// It starts no lookup and leaves the order of use alone. A refused size also counts as absent.
WNCoverImageCache::EntryState WNCoverImageCache::entryStateForArtist(
    const std::optional<std::string>& artist, const std::optional<std::string>& album,
    const QSizeF& size, bool applyGlossEffect) const {
    auto key = keyFor(artist, album, size, applyGlossEffect);
    if (!key) return EntryState::absent;
    std::lock_guard<std::mutex> lock(store_->mutex_);
    if (store_->inProgress.count(*key)) return EntryState::lookupInProgress;
    if (store_->missing.count(*key)) return EntryState::notAvailable;
    if (store_->covers.count(*key)) return EntryState::cover;
    return EntryState::absent;
}

size_t WNCoverImageCache::coverCount() const {
    std::lock_guard<std::mutex> lock(store_->mutex_);
    return store_->covers.size();
}

// Counts the encoded JPEG bytes only, not keys or bookkeeping.
size_t WNCoverImageCache::coverBytes() const {
    std::lock_guard<std::mutex> lock(store_->mutex_);
    return store_->coverBytes;
}
