// Data helpers (the data extension groups): digests, Base64, Ascii85 and
// byte-buffer cutting. Data is a std::string / std::string_view of bytes.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QXData {

// ---- Digests -------------------------------------------------------------

// The MD5 digest (RFC 1321): 16 raw bytes, or as 32 lower-case hex digits.
// None, with the reason in the system log, when the crypto library refuses
// the algorithm (a FIPS-only configuration, say) or the digest fails.
std::optional<std::string> md5Digest(std::string_view data);
std::optional<std::string> md5DigestString(std::string_view data);

// The SHA-1 digest (FIPS 180): 20 raw bytes, or as 40 lower-case hex digits;
// none as for MD5.
std::optional<std::string> sha1Digest(std::string_view data);
std::optional<std::string> sha1DigestString(std::string_view data);

// Lower-case hex of raw bytes.
std::string hexString(std::string_view bytes);

// ---- Base64 and Ascii85 --------------------------------------------------

// Base64 text (RFC 4648 alphabet, "=" padding). With newlines: lines of 64
// characters, each ended by "\n" (the last one too); without: one line.
// "" for no data.
std::string dataByEncodingBase64WithNewlines(std::string_view data, bool newlines);
inline std::string dataByEncodingBase64(std::string_view data) {
    return dataByEncodingBase64WithNewlines(data, true);
}

// Ascii85 text: each group of four bytes (big-endian) as five characters
// "!".."u", "z" for a group of four zero bytes; a last group of n bytes
// (1 to 3) as its first n + 1 characters. No delimiters, no line breaks.
std::string ascii85String(std::string_view data);

// Decodes Ascii85 text as ascii85String writes it. Nothing when the text
// holds a byte outside ASCII. Nothing, with `error` (when given) set to the
// reason, for "ASCII85: z inside ascii85 5-tuple", "ASCII85: bad character
// in ascii85 string: <octal code>" (white space included) and "ASCII85:
// 5-tuple out of range" (a group above 2^32-1). A last group of k
// characters (2 to 4) gives k - 1 bytes; a single last character gives none.
std::optional<std::string> initWithASCII85String(std::string_view text,
                                                 std::string* error = nullptr);

// ---- Cutting -------------------------------------------------------------

// The bytes before the first `byte`; all of data when it does not occur.
std::string subdataUntilByte(std::string_view data, unsigned char byte);

// A copy without any zero byte.
std::string dataByRemovingNilCharacters(std::string_view data);

// Appends text (already UTF-8) to mutable data.
void appendString(std::string& data, std::string_view text);
// Formats printf-style and appends the text.
void appendFormat(std::string& data, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns the bytes before `position` and keeps only the bytes from
// `position` on in `data`. A position beyond the end is a programming error
// (std::logic_error "split postion out of range"); the end itself is fine.
std::string splitAtPosition(std::string& data, size_t position);

}  // namespace QXData
