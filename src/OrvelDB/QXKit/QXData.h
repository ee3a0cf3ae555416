// Data helpers (the data extension groups): digests and Base64.
// Data is a std::string_view of bytes. Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace QXData {

// The MD5 digest (RFC 1321): 16 raw bytes, or as 32 lower-case hex digits.
std::string md5Digest(std::string_view data);
std::string md5DigestString(std::string_view data);

// Base64 text (RFC 4648 alphabet, "=" padding). With newlines: lines of 64
// characters, each ended by "\n" (the last one too); without: one line.
std::string dataByEncodingBase64WithNewlines(std::string_view data, bool newlines);
inline std::string dataByEncodingBase64(std::string_view data) {
    return dataByEncodingBase64WithNewlines(data, true);
}

// Lower-case hex of raw bytes.
std::string hexString(std::string_view bytes);

}  // namespace QXData
