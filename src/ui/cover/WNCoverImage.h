// One cell of the cover grid: an artist, or one album of an artist. Items
// keep the lower-case keys the data retriever listed them under (every
// query and every comparison uses those) and the names as stored, which
// they show; when the library holds no stored name (a peer's document
// without one) the key stands in. Plain value; any thread.
#pragma once

#include <QString>
#include <optional>
#include <string>

class WNCoverImage {
  public:
    // An artist item (no album key) or an album item. The stored names are
    // none when the library has none.
    static WNCoverImage coverImageForArtist(std::string artistKey,
                                            std::optional<std::string> storedArtist,
                                            std::optional<std::string> albumKey = std::nullopt,
                                            std::optional<std::string> storedAlbum = std::nullopt);

    const std::string& artistKey() const { return artistKey_; }
    // None for an artist item.
    const std::optional<std::string>& albumKey() const { return albumKey_; }
    bool isAlbum() const { return albumKey_.has_value(); }
    // The stored names, else the keys.
    const std::string& artist() const { return storedArtist_ ? *storedArtist_ : artistKey_; }
    std::optional<std::string> album() const;

    // The item's name in the grid: the album when the artist and the album
    // both have text, else the artist; a name the library does not hold
    // shows as the views' "Unknown Artist" or "Unknown Album".
    QString displayString() const;

    // Same artist and album keys.
    bool sameItem(const WNCoverImage& other) const {
        return artistKey_ == other.artistKey_ && albumKey_ == other.albumKey_;
    }
    // "artist" or "artist / album", for log lines.
    std::string description() const;

  private:
    std::string artistKey_;
    std::optional<std::string> storedArtist_;
    std::optional<std::string> albumKey_;
    std::optional<std::string> storedAlbum_;
};
