// Addresses the updater may use: the feed's and every address a feed names.
// Stateless; any thread.
#pragma once

#include <string_view>

namespace KRURL {

// True for an absolute "http" or "https" URL (scheme in any case) with a
// host, no blanks or control characters and at most 8 KiB long. Anything
// else ("file:", "ftp:", a relative path, "http:///x") is refused.
bool isWebURL(std::string_view text);

// True when the URL's scheme is "https" (any case).
bool isHTTPS(std::string_view text);

}  // namespace KRURL
