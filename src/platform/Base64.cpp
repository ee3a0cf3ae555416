/*
 * Turns bytes into padded Base64 by packing up to three at a time into a 24-bit value and emitting
 * four 6-bit characters.
 */
#include "platform/Base64.h"

#include <cstdint>

namespace platform {

std::string base64Encode(std::string_view data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t len = data.size();
    std::string out;
    out.reserve(4 * ((len + 2) / 3));
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < len) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < len) v |= p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        // Missing input bytes leave zero bits in v and become padding here: the single byte 0x4D
        // gives "TQ==".
        out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace platform
