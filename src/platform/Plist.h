// Property lists (XML or binary) as JSON values, through libplist.
// Dates become seconds since 1970 as numbers, data becomes a Base64 string.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/BinaryPlistCheck.h"

namespace platform {

// Nothing for unreadable or malformed input, and nothing (with a log line)
// when building the value fails, memory exhausted included: it never
// throws. Nesting is capped at 64; a binary list must pass
// binaryPlistRefusal (BinaryPlistCheck.h) with `limits` first.
std::optional<nlohmann::json> plistToJson(const std::string& bytes,
                                          const BinaryPlistLimits& limits = {});
// A binary file may expand as far as BinaryPlistLimits::forInputCap(maxBytes).
std::optional<nlohmann::json> readPlistFile(const std::string& path, size_t maxBytes = 64u << 20);

}  // namespace platform
