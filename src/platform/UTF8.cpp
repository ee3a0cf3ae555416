/*
 * Checking and decoding rest on one test: isValid() and decodeNext() both ask sequenceLength()
 * whether a well-formed sequence starts at a position, and advance by its answer. append() goes
 * the other way, and fromLatin1() feeds it byte by byte. cutLength() looks only at byte patterns
 * and does not validate the text.
 */
#include "platform/UTF8.h"

namespace platform::UTF8 {

size_t sequenceLength(std::string_view text, size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char b0 = s[pos];
    if (b0 < 0x80) return 1;
    size_t len;
    char32_t c;
    char32_t min;
    // C0 and C1 are left out because they could only start overlong forms, and a lead byte above
    // F4 would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must precede the loop, which would otherwise read past the end of a truncated sequence.
    if (text.size() - pos < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        unsigned char b = s[pos + i];
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Catches what the lead byte lets through: E0 80 80 decodes to 0, below the minimum 0x800, and
    // ED A0 80 to the surrogate 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

char32_t decodeNext(std::string_view text, size_t& pos) {
    size_t len = sequenceLength(text, pos);
    if (len == 0) {
        ++pos;
        return kInvalid;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    static constexpr unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = s[0] & kLeadMask[len];
    for (size_t i = 1; i < len; ++i) c = (c << 6) | (s[i] & 0x3F);
    pos += len;
    return c;
}

bool isValid(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t len = sequenceLength(text, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string fromLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) append(out, c);
    return out;
}

size_t cutLength(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte left out. For 61 C3 A9 and limit 2 it is A9, a continuation byte,
    // so n drops to 1 and the cut falls before C3.
    size_t n = limit;
    // Step back over continuation bytes to the lead byte, then drop it too:
    // the character starting there does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace platform::UTF8
