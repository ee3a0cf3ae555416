/*
 * Finds the cover picture of a media file, first in the file's own tags and then in the desktop's
 * thumbnail cache. The cache lookup turns the path into a URI, hashes that into a file name, and
 * tries the size folders in turn. A cached PNG is accepted only if the URI and modification time
 * in its text chunks match the file.
 */
#include "app/WNQuickLookAlbumArtCollector.h"

#include <sys/stat.h>

#include <cstdint>
#include <variant>

#include "OrvelDB/QXKit/QXData.h"
#include "OrvelDB/QXKit/QXString.h"
#include "QXMediaKit/AAC/RVQTFileParser.h"
#include "QXMediaKit/ID3/ID3Tag.h"
#include "QXMediaKit/MediaFile.h"
#include "platform/Paths.h"

namespace {

std::string lowercaseExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder, so "/a.b/song" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Empty and oversized pictures count as none, so collectAlbumArtDataForPath goes on to the
// thumbnail cache.
std::optional<std::string> capped(std::optional<std::string> bytes) {
    if (!bytes || bytes->empty() || bytes->size() > WNQuickLookAlbumArtCollector::kMaxAlbumArtBytes)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> embeddedArt(const std::string& path) {
    std::string ext = lowercaseExtension(path);
    if (ext == "mp3") {
        auto tag = ID3Tag::tagForFileAtPath(path);
        if (!tag) return std::nullopt;
        return capped(tag->imageDataFromFrameTitle("Attached picture"));
    }
    if (ext == "m4a" || ext == "m4b") {
        auto meta = RVQTFileParser::sharedInstance().metaDataDictionaryForFileAtPath(path);
        auto it = meta.find("Attached picture");
        if (it == meta.end()) return std::nullopt;
        // The parser's value is a variant, and the picture is taken from either its data or its
        // text form.
        if (auto* data = std::get_if<RVQTData>(&it->second)) return capped(data->bytes);
        if (auto* text = std::get_if<std::string>(&it->second)) return capped(*text);
    }
    return std::nullopt;
}

// The caller must ensure four bytes from `at`. The cast through unsigned char keeps bytes of 0x80
// and above from being sign-extended into the higher bits.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

std::string WNQuickLookAlbumArtCollector::thumbnailURIForPath(const std::string& path) {
    return "file://" + QXString::stringByAddingPercentEscapes(path, "-._~!$&'()*+,;=:@/");
}

std::optional<std::string> WNQuickLookAlbumArtCollector::pngTextValue(const std::string& png,
                                                                      const std::string& keyword) {
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    if (png.compare(0, kSignature.size(), kSignature) != 0) return std::nullopt;
    size_t at = kSignature.size();
    // A chunk is length, type, data and checksum, 12 bytes besides the data. A chunk at 8 with 20
    // data bytes puts the next one at 40. `at` never passes the end, so the subtraction cannot
    // wrap.
    while (png.size() - at >= 12) {
        uint32_t length = bigEndian32(png, at);
        std::string type = png.substr(at + 4, 4);
        // Comparing with what remains, instead of adding to `at`, avoids overflow for a huge
        // length.
        if (length > png.size() - at - 12) return std::nullopt;
        if (type == "IEND") return std::nullopt;
        if (type == "tEXt") {
            std::string data = png.substr(at + 8, length);
            size_t nul = data.find('\0');
            if (nul != std::string::npos && data.compare(0, nul, keyword) == 0 &&
                nul == keyword.size())
                return data.substr(nul + 1);
        }
        at += 12 + static_cast<size_t>(length);
    }
    return std::nullopt;
}

std::optional<std::string> WNQuickLookAlbumArtCollector::collectAlbumArtDataForPath_private(
    const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::string uri = thumbnailURIForPath(path);
    std::optional<std::string> digest = QXData::md5DigestString(uri);
    if (!digest) return std::nullopt;
    std::string name = *digest + ".png";
    std::string mtime = std::to_string(static_cast<long long>(st.st_mtime));
    std::string folder = platform::joinPath(platform::cacheHome(), "thumbnails");
    for (const char* size : {"normal", "large", "x-large", "xx-large"}) {
        std::string file = platform::joinPath(platform::joinPath(folder, size), name);
        MediaFile thumb;
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (thumb.open(file) != MediaFile::OpenResult::Ok || thumb.size() > kMaxThumbnailBytes)
            continue;
        std::string png;
        if (thumb.readAt(0, static_cast<size_t>(thumb.size()), png) != thumb.size()) continue;
        // A stale entry (the file changed since) or one of another file
        // that happens to share the name is not this file's picture.
        if (pngTextValue(png, "Thumb::URI") != uri) continue;
        if (pngTextValue(png, "Thumb::MTime") != mtime) continue;
        return png;
    }
    return std::nullopt;
}

std::optional<std::string> WNQuickLookAlbumArtCollector::collectAlbumArtDataForPath(
    const std::string& path) {
    if (auto art = embeddedArt(path)) return art;
    return collectAlbumArtDataForPath_private(path);
}
