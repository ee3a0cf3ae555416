#include "QXMediaKit/ID3/ID3Text.h"

#include <cstdint>

namespace ID3Text {

namespace {

void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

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
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (u >= 0xDC00 && u < 0xE000) {
            return std::nullopt;
        }
        appendUTF8(out, u);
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
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            if (bytes[i] == '\0' && bytes[i + 1] == '\0') return i + 2;
        }
    }
    return std::nullopt;
}

bool isValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> decode(std::string_view bytes, unsigned encoding) {
    std::optional<std::string> text;
    switch (encoding) {
        case 0: {
            std::string out;
            for (unsigned char c : bytes) appendUTF8(out, c);
            text = out;
            break;
        }
        case 1: {
            // The byte-order mark decides; without one, big-endian.
            bool big = true;
            if (bytes.size() >= 2) {
                auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
                if (b0 == 0xFF && b1 == 0xFE) {
                    big = false;
                    bytes.remove_prefix(2);
                } else if (b0 == 0xFE && b1 == 0xFF) {
                    bytes.remove_prefix(2);
                }
            }
            text = decodeUTF16(bytes, big);
            break;
        }
        case 2: text = decodeUTF16(bytes, true); break;
        case 3:
            if (!isValidUTF8(bytes)) return std::nullopt;
            text = std::string(bytes);
            break;
        default: return std::nullopt;
    }
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    return text;
}

}  // namespace ID3Text
