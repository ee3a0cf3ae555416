// Keeps the now-playing cover up to date: handed every state record of the
// selected speaker, it shows the cover of the record's album at the image
// view's size with the gloss, from the cover cache. While the cache has no
// picture it shows the default cover, and replaces it when the cache
// announces the album's cover (kWNCoverImageCachedStoredImage, observed for
// the controller's whole life).
//
// Records come from peers: "artist", "album" and "serviceID" count only as
// strings (anything else is absent). A record naming the album shown
// (exact comparison, letter case counts) changes nothing.
//
// Threads: GUI thread (the main queue) only. The cache and the image view
// are not owned; the image view may go first (a QPointer notices).
#pragma once

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/NotificationCenter.h"
#include "ui/cover/WNArtworkView.h"

class WNCoverImageCache;

class WNArtworkController {
  public:
    explicit WNArtworkController(WNCoverImageCache& cache);
    ~WNArtworkController();
    WNArtworkController(const WNArtworkController&) = delete;
    WNArtworkController& operator=(const WNArtworkController&) = delete;

    WNArtworkView* imageView() const { return imageView_; }
    // Shows the default cover in the view given until a record names an
    // album.
    void setImageView(WNArtworkView* view);

    // A state record of the selected speaker.
    void updateState(const nlohmann::json& record);
    // Shows `image`, or the default cover for none; nothing when the view
    // shows that very image already.
    void updateImageWithImage(const std::optional<QImage>& image);
    // The cache stored a cover; asks again when it is the current album's.
    void imageReceived(const platform::Notification& notification);

    const std::optional<std::string>& currentArtist() const { return currentArtist_; }
    const std::optional<std::string>& currentAlbum() const { return currentAlbum_; }
    const std::optional<std::string>& currentServiceID() const { return currentServiceID_; }

  private:
    void askCache();
    QSizeF imageViewSize() const;

    WNCoverImageCache& cache_;
    QPointer<WNArtworkView> imageView_;
    std::optional<std::string> currentArtist_;
    std::optional<std::string> currentAlbum_;
    std::optional<std::string> currentServiceID_;
    platform::NotificationCenter::Token observer_ = 0;
};
