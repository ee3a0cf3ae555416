// Strict UTF-8: the one place where text is checked, decoded and encoded
// as UTF-8. Well-formed means no stray continuation byte, no truncated
// sequence, no overlong form, no surrogate and nothing above U+10FFFF.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::UTF8 {

// Marks an ill-formed sequence in decodeNext().
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The length (1 to 4) of the well-formed sequence starting at byte `pos`,
// or 0 when none starts there. `pos` must be < text.size().
size_t sequenceLength(std::string_view text, size_t pos);

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed
// sequence gives kInvalid and moves `pos` by one byte. `pos` must be
// < text.size().
char32_t decodeNext(std::string_view text, size_t& pos);

// True when the whole text is well-formed.
bool isValid(std::string_view text);

// Appends the encoded form of a code point (which must be a scalar value).
void append(std::string& out, char32_t c);

// ISO Latin-1 bytes as UTF-8 (each byte is the code point of its value).
std::string fromLatin1(std::string_view bytes);

// The largest length <= `limit` that does not end inside a multi-byte
// sequence (the whole size when the text fits).
size_t cutLength(std::string_view text, size_t limit);

}  // namespace platform::UTF8
