// Checks of the relative names that an update archive or a bundle manifest
// may hold. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class KRSafePath {
  public:
    static constexpr size_t kMaxPathBytes = 4096;
    static constexpr size_t kMaxComponentBytes = 255;

    // Splits a relative name into its components. Refused (false, with the
    // reason): empty, absolute, an empty, "." or ".." component, a control
    // character, text that is not UTF-8, more than kMaxPathBytes bytes, a
    // component over kMaxComponentBytes bytes, more than `maxDepth` levels.
    // One trailing "/" (a folder entry of tar) is allowed.
    static bool split(const std::string& path, std::vector<std::string>& components,
                      std::string& reason, size_t maxDepth = 64);
};
