// Text decoding for ID3 frames. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ID3Text {

// The number of bytes up to and including the terminator of a text in the
// given ID3 encoding (0 ISO-8859-1 and 3 UTF-8: one zero byte; 1 UTF-16
// with byte-order mark and 2 UTF-16BE: two zero bytes at an even distance
// from the start); nothing when there is no terminator or the encoding is
// unknown.
std::optional<size_t> terminatedLength(std::string_view bytes, unsigned encoding);

// The text as UTF-8, trailing terminators removed; nothing for an unknown
// encoding or bytes that are not valid in it.
std::optional<std::string> decode(std::string_view bytes, unsigned encoding);

}  // namespace ID3Text
