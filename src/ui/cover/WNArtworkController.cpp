/*
 * Follows the album named by state records and puts its cover in the view. A new album first
 * resets the view to the default cover, then asks the cache, which may start a lookup; the
 * stored-image notification leads to a second request that fetches the result.
 */
#include "ui/cover/WNArtworkController.h"

#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNNotifications.h"
#include "ui/cover/WNCoverImageCache.h"

namespace {

std::optional<std::string> recordString(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Absent and empty differ when records are compared, but neither is enough to ask the cache.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

WNArtworkController::WNArtworkController(WNCoverImageCache& cache) : cache_(cache) {
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kWNCoverImageCachedStoredImage, nullptr,
        [this](const platform::Notification& n) { imageReceived(n); });
}

WNArtworkController::~WNArtworkController() {
    // The observer's lambda captures this, so it must be removed before the object goes.
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void WNArtworkController::setImageView(WNArtworkView* view) {
    imageView_ = view;
    if (view && view->image().isNull()) view->setImage(cache_.defaultCover());
}

QSizeF WNArtworkController::imageViewSize() const {
    return imageView_ ? QSizeF(imageView_->size()) : QSizeF(0, 0);
}

void WNArtworkController::updateState(const nlohmann::json& record) {
    auto artist = recordString(record, "artist");
    auto album = recordString(record, "album");
    // The service ID is not compared: a record that changes only that leaves currentServiceID_ as
    // it was.
    if (artist == currentArtist_ && album == currentAlbum_) return;
    currentAlbum_ = album;
    currentArtist_ = artist;
    currentServiceID_ = recordString(record, "serviceID");
    updateImageWithImage(std::nullopt);
    if (hasText(currentArtist_) && hasText(currentAlbum_) && hasText(currentServiceID_)) askCache();
}

void WNArtworkController::askCache() {
    // A refused size (no view, or an empty one) answers the default cover.
    updateImageWithImage(
        cache_.artworkForArtist(currentArtist_, currentAlbum_, imageViewSize(), true));
}

void WNArtworkController::updateImageWithImage(const std::optional<QImage>& image) {
    if (!imageView_) return;
    const QImage& shown = image && !image->isNull() ? *image : cache_.defaultCover();
    // Compares image identity, not pixels; this spares a repaint when the default cover is set
    // again.
    if (shown.cacheKey() == imageView_->image().cacheKey()) return;
    imageView_->setImage(shown);
}

void WNArtworkController::imageReceived(const platform::Notification& notification) {
    if (!currentArtist_ || !currentAlbum_) return;
    auto artist = recordString(notification.userInfo, kWNCoverImageArtistKey);
    auto album = recordString(notification.userInfo, kWNCoverImageAlbumKey);
    // The cache announces lower-case names, so the current ones are lowered first. The size is not
    // announced, so a cover stored at another size also leads to a request.
    if (artist != QXUnicode::lowercase(*currentArtist_) ||
        album != QXUnicode::lowercase(*currentAlbum_))
        return;
    askCache();
}
