// The one place where text is case-mapped or compared without case; UTF-8
// checking, decoding and encoding forward to platform/UTF8.h. Every instance must agree on these
// results (they order and match database keys), so case rules are ICU's, root locale, never the
// process locale. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/UTF8.h"

namespace QXUnicode {

// Marks an ill-formed UTF-8 sequence in decodeNext().
inline constexpr char32_t kInvalid = platform::UTF8::kInvalid;

// As platform::UTF8::decodeNext: the code point at `pos`, moving `pos` past
// it; kInvalid and one byte on for an ill-formed sequence.
inline char32_t decodeNext(std::string_view text, size_t& pos) {
    return platform::UTF8::decodeNext(text, pos);
}

// True when the whole text is well-formed UTF-8.
inline bool isValidUTF8(std::string_view text) { return platform::UTF8::isValid(text); }

// Appends the UTF-8 form of a code point (which must be a scalar value).
inline void appendUTF8(std::string& out, char32_t c) { platform::UTF8::append(out, c); }

// Full lower-case mapping (ICU, root locale): "ÄB" -> "äb", "İ" -> "i̇".
// Ill-formed UTF-8 is read with each bad byte as U+FFFD.
std::string lowercase(std::string_view text);

// Case-insensitive order: both texts are case-folded (ICU full default
// folding, so "ß" equals "SS") and the folded forms are compared by code
// point. Not a collation on purpose: the result depends on neither locale
// nor collation tables, so instances with different ICU versions sort keys
// the same. Result < 0, 0 or > 0 (always -1, 0 or 1).
int compareCaseInsensitive(std::string_view a, std::string_view b);

// The byte offset and byte length of the first match of `needle` in
// `haystack` at or after byte `from`, matching code point by code point
// under simple case folding (one code point for one, so "ß" does not match
// "ss" here). npos offset when there is none; an empty needle never matches.
struct Match {
    size_t offset;
    size_t length;
};
Match findCaseInsensitive(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace QXUnicode
