/*
 * Judges addresses by their text alone, without any lookup: isWebURL parses the whole URL with
 * libxml2, isHTTPS compares its first six characters.
 */
#include "VEDeduver/KRURL.h"

#include <libxml/uri.h>
#include <strings.h>

#include <memory>
#include <string>

namespace KRURL {

bool isWebURL(std::string_view text) {
    if (text.empty() || text.size() > 8192) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    std::string copy(text);
    std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> uri(xmlParseURI(copy.c_str()), xmlFreeURI);
    if (!uri || !uri->scheme || !uri->server || !*uri->server) return false;
    return strcasecmp(uri->scheme, "http") == 0 || strcasecmp(uri->scheme, "https") == 0;
}

bool isHTTPS(std::string_view text) {
    // The colon is compared too, so "httpsx:" does not match.
    return text.size() >= 6 && strncasecmp(text.data(), "https:", 6) == 0;
}

}  // namespace KRURL
