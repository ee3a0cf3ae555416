/*
 * Turns the raw text bytes of ID3 frames into UTF-8 and finds where such a text ends. Both UTF-16
 * encodings go through one helper that takes the byte order as a flag, and trailing zeros are
 * stripped in one place after decoding. Failure is an empty optional, distinct from the empty
 * string that empty UTF-16 input gives.
 */
#include "QXMediaKit/ID3/ID3Text.h"

#include <cstdint>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/UTF8.h"

namespace ID3Text {

namespace {

std::optional<std::string> decodeUTF16(std::string_view b, bool bigEndian) {
    std::string out;
    size_t i = 0;
    auto unit = [&](size_t at) -> uint32_t {
        auto hi = static_cast<unsigned char>(b[bigEndian ? at : at + 1]);
        auto lo = static_cast<unsigned char>(b[bigEndian ? at + 1 : at]);
        return (uint32_t(hi) << 8) | lo;
    };
    while (i + 1 < b.size()) {
        uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 1 >= b.size()) return std::nullopt;
            uint32_t low = unit(i);
            if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
            i += 2;
            // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (u >= 0xDC00 && u < 0xE000) {
            return std::nullopt;
        }
        QXUnicode::appendUTF8(out, u);
    }
    return out;
}

}  // namespace

std::optional<size_t> terminatedLength(std::string_view bytes, unsigned encoding) {
    if (encoding == 0 || encoding == 3) {
        size_t z = bytes.find('\0');
        if (z == std::string_view::npos) return std::nullopt;
        return z + 1;
    }
    if (encoding == 1 || encoding == 2) {
        // Steps by whole units, so the adjacent zeros in 01 00 00 41 (big-endian U+0100, U+0041)
        // are not taken for a terminator.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            if (bytes[i] == '\0' && bytes[i + 1] == '\0') return i + 2;
        }
    }
    return std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, unsigned encoding) {
    std::optional<std::string> text;
    switch (encoding) {
        case 0: {
            text = platform::UTF8::fromLatin1(bytes);
            break;
        }
        case 1: {
            // The byte-order mark decides; without one, big-endian.
            bool big = true;
            if (bytes.size() >= 2) {
                auto b0 = static_cast<unsigned char>(bytes[0]),
                     b1 = static_cast<unsigned char>(bytes[1]);
                if (b0 == 0xFF && b1 == 0xFE) {
                    big = false;
                    // The mark is dropped, or it would be decoded into the text as U+FEFF.
                    bytes.remove_prefix(2);
                } else if (b0 == 0xFE && b1 == 0xFF) {
                    bytes.remove_prefix(2);
                }
            }
            text = decodeUTF16(bytes, big);
            break;
        }
        case 2:
            text = decodeUTF16(bytes, true);
            break;
        case 3:
            if (!QXUnicode::isValidUTF8(bytes)) return std::nullopt;
            text = std::string(bytes);
            break;
        default:
            return std::nullopt;
    }
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    // Zeros between strings are still in the text; only those at its end are gone.
    return text;
}

}  // namespace ID3Text
