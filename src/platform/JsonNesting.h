// How deep JSON text nests, measured on the text before it is parsed: a
// parser and the trees it builds recurse once per level, so text nested
// without bound must be refused before it reaches them.
#pragma once

#include <string_view>

namespace platform {

// True when arrays and objects outside strings nest deeper than `limit`
// anywhere in `text`. Stops at the first level past the limit. Malformed text
// is measured as far as it goes (the parser refuses it afterwards).
bool jsonNestsDeeperThan(std::string_view text, int limit);

}  // namespace platform
