// String helpers (the string extension group): UUIDs, URL components,
// query strings and percent escapes. Stateless; callable from any thread.
#pragma once

#include <string>

namespace QXString {

// A new random (version 4) UUID: 36 characters, upper-case hex digits in
// groups of 8-4-4-4-12.
std::string UUID();

}  // namespace QXString
