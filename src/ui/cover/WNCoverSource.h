// Where the cover grid gets its pictures: the cover of an album (or of an
// artist, without album) at a size, answered at once from what is already
// known. A cover that is not known yet is fetched in the background; its
// arrival is announced by kWNCoverImageCachedStoredImage with the lower-case
// "artist" and "album" ("" for none) as user info, after which asking again
// gives it. The cover image cache implements it; tests use a fake.
// GUI thread only.
#pragma once

#include <QImage>
#include <QSizeF>
#include <optional>
#include <string>

class WNCoverSource {
  public:
    virtual ~WNCoverSource() = default;

    // The known cover, else the default cover (a null image when there is
    // no default either).
    virtual QImage artworkForArtist(const std::string& artist,
                                    const std::optional<std::string>& album, const QSizeF& size,
                                    bool applyGlossEffect) = 0;
};
