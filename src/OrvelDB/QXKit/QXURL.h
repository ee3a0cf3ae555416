// URL helpers (the URL extension group). Stateless; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace QXURL {

// The base URL of a socket address: "<scheme>://a.b.c.d:port" for IPv4,
// "<scheme>://[v6]:port" for IPv6 (no zone, no trailing "/").
// `sockaddrBytes` is a Linux socket address (sockaddr_in, sockaddr_in6 or a
// sockaddr_storage holding one of them), family in host order at offset 0.
// Nothing for short data, another family or port 0. An empty scheme is a
// programming error: std::logic_error "Invalid parameter not satisfying: inScheme".
std::optional<std::string> URLStringFromSockAddrData(std::string_view sockaddrBytes,
                                                     const std::string& scheme);

// The query pairs of a URL (the text after the first "?", up to any "#"),
// split as QXString::URLParameters splits a query but with keys and values
// as they stand (not unescaped). Empty when the URL has no query or an
// empty one.
std::map<std::string, std::string> parsedQuery(std::string_view url);

}  // namespace QXURL
