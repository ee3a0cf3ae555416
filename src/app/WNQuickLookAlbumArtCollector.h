// The album art of an audio file, for the artwork request of the control
// service and the now-playing view: the picture embedded in the file (the
// first ID3 "Attached picture" of an MP3, the cover item of an MPEG-4
// audio file), else the file's entry in the freedesktop thumbnail cache,
// else none.
//
// Class operations only; no state. Callable from any thread (each call opens
// its own files). Files are opened as regular files only, so a FIFO cannot
// block the caller. Bytes larger than the caps count as none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class WNQuickLookAlbumArtCollector {
  public:
    // At most this many picture bytes are handed out.
    static constexpr size_t kMaxAlbumArtBytes = 16u << 20;
    // A thumbnail-cache file larger than this is ignored.
    static constexpr size_t kMaxThumbnailBytes = 4u << 20;

    // The picture bytes as stored (JPEG or PNG, whatever the file holds), or
    // none when the file has no art, cannot be read, or its art is too big.
    static std::optional<std::string> collectAlbumArtDataForPath(const std::string& path);

    // The PNG bytes of the file's valid thumbnail-cache entry, or none. An
    // entry is valid when its "Thumb::URI" is the file's URI and its
    // "Thumb::MTime" the file's modification time in whole seconds; the
    // sizes are tried from "normal" (128 px) up to "xx-large". The cache is
    // $XDG_CACHE_HOME/thumbnails (~/.cache/thumbnails).
    static std::optional<std::string> collectAlbumArtDataForPath_private(const std::string& path);

    // "file://" and the absolute path with every byte escaped but the
    // unreserved characters and "!$&'()*+,;=:@/", as thumbnailers form it.
    static std::string thumbnailURIForPath(const std::string& path);

    // The "tEXt" value of `keyword` in PNG bytes; none when the bytes are not
    // a PNG or hold no such text (the walk stops at "IEND", at the end of
    // the bytes, or at a chunk that claims more than is there).
    static std::optional<std::string> pngTextValue(const std::string& png,
                                                   const std::string& keyword);
};
