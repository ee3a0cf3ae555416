// An artwork source for the cover cache's tests: records every lookup
// asked of it (main thread) and lets the test complete each one, on any
// thread, with the picture it chooses.
#pragma once

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "app/Song.h"
#include "platform/BitmapImage.h"
#include "ui/cover/WNCoverImageCache.h"

class FakeArtworkSource final : public WNCoverImageCache::ArtworkSource {
  public:
    struct Lookup {
        std::string artist, album;
        WNCoverImageCache::Completion completion;
    };

    bool canLookUp(WNCoverImageCache&) override { return available; }
    void lookUpArtwork(WNCoverImageCache&, const Song& proxy,
                       WNCoverImageCache::Completion completion) override {
        EXPECT_FALSE(proxy.title().has_value());
        lookups.push_back(
            {proxy.artist().value_or("?"), proxy.album().value_or("?"), std::move(completion)});
    }

    bool available = true;
    std::vector<Lookup> lookups;
};

// The bytes of `image` in a picture format.
inline std::string pictureBytes(const QImage& image, const char* format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// A picture of one colour, as a peer would send it.
inline std::optional<platform::BitmapImage> solidPicture(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return platform::BitmapImage::imageWithData(pictureBytes(image));
}
