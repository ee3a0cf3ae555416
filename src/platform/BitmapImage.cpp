/*
 * Tries three header parsers in turn on the raw bytes and keeps the bytes only when one finds a
 * usable size. Each parser checks the length before it indexes, because the byte helpers check
 * nothing.
 */
#include "platform/BitmapImage.h"

#include <cstdint>
#include <string_view>

namespace platform {

namespace {

unsigned byteAt(std::string_view d, size_t i) { return static_cast<unsigned char>(d[i]); }
uint32_t be16(std::string_view d, size_t i) { return (byteAt(d, i) << 8) | byteAt(d, i + 1); }
uint32_t be32(std::string_view d, size_t i) { return (be16(d, i) << 16) | be16(d, i + 2); }

// Walks the segments after the two start bytes until a frame header turns up. FF C0 00 11 08 01 E0
// 02 80 gives height 480 and width 640.
bool jpegSize(std::string_view d, int& w, int& h) {
    if (d.size() < 4 || byteAt(d, 0) != 0xFF || byteAt(d, 1) != 0xD8) return false;
    size_t i = 2;
    while (i + 1 < d.size()) {
        if (byteAt(d, i) != 0xFF) return false;
        while (i < d.size() && byteAt(d, i) == 0xFF) ++i;  // fill bytes
        if (i >= d.size()) return false;
        unsigned marker = byteAt(d, i++);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
        if (i + 2 > d.size()) return false;
        size_t len = be16(d, i);
        // The length counts its own two bytes, so under 2 is malformed, and adding it to i lands
        // on the next marker.
        if (len < 2 || i + len > d.size()) return false;
        bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // Seven bytes reach just past the width, at i + 5 and i + 6.
            if (len < 7) return false;
            h = static_cast<int>(be16(d, i + 3));
            w = static_cast<int>(be16(d, i + 5));
            return w > 0 && h > 0;
        }
        i += len;
    }
    return false;
}

bool pngSize(std::string_view d, int& w, int& h) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    if (d.size() < 24 || d.substr(0, 8) != kSignature) return false;
    if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return false;
    uint32_t pw = be32(d, 16), ph = be32(d, 20);
    // Larger values would not fit the int results.
    if (pw == 0 || ph == 0 || pw > 0x7FFFFFFF || ph > 0x7FFFFFFF) return false;
    w = static_cast<int>(pw);
    h = static_cast<int>(ph);
    return true;
}

// Sizes are little-endian here: 40 01 is 320.
bool gifSize(std::string_view d, int& w, int& h) {
    if (d.size() < 10 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return false;
    w = static_cast<int>(byteAt(d, 6) | (byteAt(d, 7) << 8));
    h = static_cast<int>(byteAt(d, 8) | (byteAt(d, 9) << 8));
    return w > 0 && h > 0;
}

}  // namespace

// The parsers only view data, so it is moved after one has succeeded.
std::optional<BitmapImage> BitmapImage::imageWithData(std::string data) {
    int w = 0, h = 0;
    if (jpegSize(data, w, h)) return BitmapImage(std::move(data), Format::JPEG, w, h);
    if (pngSize(data, w, h)) return BitmapImage(std::move(data), Format::PNG, w, h);
    if (gifSize(data, w, h)) return BitmapImage(std::move(data), Format::GIF, w, h);
    return std::nullopt;
}

}  // namespace platform
