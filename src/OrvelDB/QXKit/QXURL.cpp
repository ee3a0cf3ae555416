/*
 * Formats a raw socket address as a URL and splits a URL's query into unescaped-as-found pairs.
 * The two functions share no state. The first reads the address family, then copies the bytes into
 * the structure for that family before formatting; the second cuts the URL down to its query and
 * fills a map from the splitter's callbacks.
 */
#include "OrvelDB/QXKit/QXURL.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "OrvelDB/QXKit/QXQuerySplit.h"

namespace QXURL {

std::optional<std::string> URLStringFromSockAddrData(std::string_view data,
                                                     const std::string& scheme) {
    if (scheme.empty()) throw std::logic_error("Invalid parameter not satisfying: inScheme");
    if (data.size() < sizeof(sa_family_t)) return std::nullopt;
    sa_family_t family;
    // Copied rather than read through a cast pointer, because the view's bytes need not be aligned
    // for the type.
    std::memcpy(&family, data.data(), sizeof family);
    if (family == AF_INET) {
        if (data.size() < sizeof(sockaddr_in)) return std::nullopt;
        sockaddr_in sin;
        std::memcpy(&sin, data.data(), sizeof sin);
        // The port is stored in network order: bytes 1F 90 give 8080.
        uint16_t port = ntohs(sin.sin_port);
        if (port == 0) return std::nullopt;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return std::nullopt;
        return scheme + "://" + text + ":" + std::to_string(port);
    }
    if (family == AF_INET6) {
        if (data.size() < sizeof(sockaddr_in6)) return std::nullopt;
        sockaddr_in6 sin6;
        std::memcpy(&sin6, data.data(), sizeof sin6);
        uint16_t port = ntohs(sin6.sin6_port);
        if (port == 0) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text)) return std::nullopt;
        // The brackets keep the address's own colons apart from the one before the port: "::1"
        // with port 80 ends in "[::1]:80".
        return scheme + "://[" + text + "]:" + std::to_string(port);
    }
    return std::nullopt;
}

std::map<std::string, std::string> parsedQuery(std::string_view url) {
    std::map<std::string, std::string> result;
    // The fragment goes first, so a "?" inside it starts no query: "a#b?c=d" gives an empty map.
    url = url.substr(0, url.find('#'));
    size_t question = url.find('?');
    if (question == std::string_view::npos) return result;
    std::string_view query = url.substr(question + 1);
    if (query.empty()) return result;
    QXKitDetail::splitQuery(query, [&](std::string_view key, std::string_view value, bool) {
        result[std::string(key)] = std::string(value);
    });
    return result;
}

}  // namespace QXURL
