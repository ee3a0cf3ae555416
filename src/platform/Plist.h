// Property lists (XML or binary) as JSON values, through libplist.
// Dates become seconds since 1970 as numbers, data becomes a Base64 string.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/BinaryPlistCheck.h"

namespace platform {

// Nothing for unreadable or malformed input, and nothing (with a log line)
// when building the value fails: it never throws. Nesting is capped at 64;
// a binary list must pass binaryPlistRefusal (BinaryPlistCheck.h) with
// `limits` first, an XML list's tags must fit its object and memory limits,
// and the conversion stops once the tree and the value would hold more than
// `limits.maxBuiltBytes` or more than `limits.maxObjects` objects. Time in
// proportion to the objects.
std::optional<nlohmann::json> plistToJson(const std::string& bytes,
                                          const BinaryPlistLimits& limits = {});
// A file may expand as far as BinaryPlistLimits::forInputCap of its size
// (at most `maxBytes`, a file beyond it is not read).
std::optional<nlohmann::json> readPlistFile(const std::string& path, size_t maxBytes = 64u << 20);

}  // namespace platform
