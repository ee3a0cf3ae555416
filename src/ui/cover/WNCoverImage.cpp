/*
 * Builds grid items from keys and optional stored names, and derives their texts. Only
 * displayString goes through shownName and its translated fallbacks; album and description fall
 * back to the bare key.
 */
#include "ui/cover/WNCoverImage.h"

#include "OrvelDB/QXKit/QXUnicode.h"
#include "ui/WNTr.h"

namespace {

// The shown name: stored, else the views' fallback the key stands for,
// else the key itself.
QString shownName(const std::optional<std::string>& stored, const std::string& key,
                  const char* unknown) {
    if (stored) return QString::fromStdString(*stored);
    // Keys are lower case, so "unknown artist" is matched against the lowered fallback and shown
    // through WNTr.
    if (key == QXUnicode::lowercase(unknown)) return WNTr(unknown);
    return QString::fromStdString(key);
}

}  // namespace

WNCoverImage WNCoverImage::coverImageForArtist(std::string artistKey,
                                               std::optional<std::string> storedArtist,
                                               std::optional<std::string> albumKey,
                                               std::optional<std::string> storedAlbum) {
    WNCoverImage item;
    item.artistKey_ = std::move(artistKey);
    item.storedArtist_ = std::move(storedArtist);
    item.albumKey_ = std::move(albumKey);
    // A stored album name without a key is dropped, so an artist item never carries one.
    if (item.albumKey_) item.storedAlbum_ = std::move(storedAlbum);
    return item;
}

std::optional<std::string> WNCoverImage::album() const {
    if (!albumKey_) return std::nullopt;
    return storedAlbum_ ? storedAlbum_ : albumKey_;
}

QString WNCoverImage::displayString() const {
    QString artist = shownName(storedArtist_, artistKey_, "Unknown Artist");
    if (!albumKey_) return artist;
    QString album = shownName(storedAlbum_, *albumKey_, "Unknown Album");
    return !artist.isEmpty() && !album.isEmpty() ? album : artist;
}

std::string WNCoverImage::description() const {
    // Dereferencing album() is valid here, because it is none only without an album key.
    return albumKey_ ? artist() + " / " + *album() : artist();
}
