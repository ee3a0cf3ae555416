// How deep JSON text nests, measured on the text before it is parsed: a
// parser and the trees it builds recurse once per level, so text nested
// without bound must be refused before it reaches them.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// True when arrays and objects outside strings nest deeper than `limit`
// anywhere in `text`. Stops at the first level past the limit. Malformed text
// is measured as far as it goes (the parser refuses it afterwards).
bool jsonNestsDeeperThan(std::string_view text, int limit);

// True when a parse of `text` may make more than `limit` values (objects,
// arrays, strings, numbers, literals; keys go with their values). Counted
// on the text: every value but the first follows a "[", "," or ":" outside
// strings, so that count plus one bounds what the tree holds, whatever
// the bytes would cost it (three bytes "{}," make a whole object). Stops at
// the first value past the limit.
bool jsonMakesMoreValuesThan(std::string_view text, size_t limit);
// The same count: the values a parse of `text` may make, or `limit` + 1
// when that is more than `limit` (counting stops there).
size_t jsonValuesUpTo(std::string_view text, size_t limit);

}  // namespace platform
