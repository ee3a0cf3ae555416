// The cover grid's covers from the cover image cache: what the cache holds,
// else its default cover; a miss starts the cache's lookup, whose stored
// cover the cache announces. GUI thread only; the cache must outlive this.
#pragma once

#include "ui/cover/WNCoverImageCache.h"
#include "ui/cover/WNCoverSource.h"

class WNCoverImageCacheSource final : public WNCoverSource {
  public:
    explicit WNCoverImageCacheSource(WNCoverImageCache& cache) : cache_(cache) {}

    QImage artworkForArtist(const std::string& artist, const std::optional<std::string>& album,
                            const QSizeF& size, bool applyGlossEffect) override {
        return cache_.artworkForArtist(artist, album, size, applyGlossEffect);
    }

  private:
    WNCoverImageCache& cache_;
};
