/*
 * Builds minimal image headers in memory and checks the format and pixel size read from them.
 * Malformed, cut or unknown input must give an empty result, while a recognised image must also
 * hand back its input bytes unchanged.
 */
#include "platform/BitmapImage.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using wntest::be32;

std::string png(uint32_t w, uint32_t h) {
    // The length 13 covers width, height and the five last bytes; cutting at 20 bytes keeps the
    // width but loses the height.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
           std::string(5, '\x08');
}
// SOI, an APP0 segment with a 0xFF inside, then the frame header.
std::string jpeg(unsigned char sof, int w, int h) {
    // Length 6 counts its own two bytes, leaving FF 00 11 22 as payload; the last two FFs are fill
    // before the next marker.
    std::string j("\xFF\xD8\xFF\xE0\x00\x06\xFF\x00\x11\x22\xFF\xFF", 12);
    // Height precedes width, high byte first: 301 becomes 01 2D. Cutting at 17 bytes ends just
    // before the height.
    j += {'\xFF',
          static_cast<char>(sof),
          0x00,
          0x11,
          0x08,
          static_cast<char>(h >> 8),
          static_cast<char>(h),
          static_cast<char>(w >> 8),
          static_cast<char>(w)};
    // Length 0x11 leaves ten bytes after the width, which this padding covers.
    return j + std::string(12, '\x01');
}

TEST(BitmapImage, ReadsThePixelSizeOfKnownFormats) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<platform::BitmapImage::Format> format;
        int w, h;
    } cases[] = {
        {"baseline JPEG", jpeg(0xC0, 640, 480), platform::BitmapImage::Format::JPEG, 640, 480},
        {"progressive JPEG", jpeg(0xC2, 300, 301), platform::BitmapImage::Format::JPEG, 300, 301},
        {"PNG", png(40, 30), platform::BitmapImage::Format::PNG, 40, 30},
        {"GIF 1x1", std::string("GIF89a\x01\x00\x01\x00", 10), platform::BitmapImage::Format::GIF,
         1, 1},
        {"JPEG without a frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), std::nullopt, 0,
         0},
        {"JPEG segment longer than the data", std::string("\xFF\xD8\xFF\xE0\x40\x00", 6),
         std::nullopt, 0, 0},
        {"JPEG cut in its frame header", jpeg(0xC0, 64, 64).substr(0, 17), std::nullopt, 0, 0},
        {"PNG of width 0", png(0, 30), std::nullopt, 0, 0},
        {"PNG cut short", png(40, 30).substr(0, 20), std::nullopt, 0, 0},
        {"text", "hello, world", std::nullopt, 0, 0},
        {"empty", "", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto img = platform::BitmapImage::imageWithData(c.bytes);
        ASSERT_EQ(img.has_value(), c.format.has_value()) << c.name;
        // The assertion above made both optionals agree, so past this line both can be
        // dereferenced.
        if (!img) continue;
        EXPECT_EQ(img->format(), *c.format) << c.name;
        EXPECT_EQ(img->width(), c.w) << c.name;
        EXPECT_EQ(img->height(), c.h) << c.name;
        EXPECT_EQ(img->data(), c.bytes) << c.name;
    }
}

}  // namespace
