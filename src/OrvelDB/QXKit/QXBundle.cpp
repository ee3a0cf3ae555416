/*
 * Reads names and versions out of a bundle's information dictionaries and derives the
 * application's folder paths from them. Lookups go through stringIn, and a name found there is
 * lower-cased and joined to the data or cache home. No state is kept, so each call reads the
 * dictionaries afresh.
 */
#include "OrvelDB/QXKit/QXBundle.h"

#include <algorithm>
#include <cctype>

#include "platform/Paths.h"

namespace QXBundle {

namespace {
std::optional<std::string> stringIn(const nlohmann::json& dict, const char* key) {
    auto it = dict.find(key);
    // A value of another type, such as a number, counts as absent, so get<std::string> cannot
    // throw on it.
    if (it == dict.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> localizedFirst(const platform::Bundle& b, const char* key) {
    if (auto v = stringIn(b.localizedInfoDictionary(), key)) return v;
    return stringIn(b.infoDictionary(), key);
}

std::string folderName(const platform::Bundle& b) {
    // bundleName looks in the localized dictionary first, so a translated CFBundleName changes
    // both the data and the cache folder.
    std::string name = bundleName(b).value_or("wavenest");
    // tolower needs unsigned char values: a plain char holding a UTF-8 byte may be negative.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}
}  // namespace

std::optional<std::string> versionString(const platform::Bundle& b) {
    return localizedFirst(b, "CFBundleShortVersionString");
}

std::optional<std::string> bundleVersion(const platform::Bundle& b) {
    return stringIn(b.infoDictionary(), "CFBundleVersion");
}

std::string versionInfo(const platform::Bundle& b) {
    return versionString(b).value_or("(null)") + " (" + bundleVersion(b).value_or("(null)") + ")";
}

std::optional<std::string> bundleName(const platform::Bundle& b) {
    return localizedFirst(b, "CFBundleName");
}

std::optional<std::string> bundleDisplayName(const platform::Bundle& b) {
    if (auto v = stringIn(b.localizedInfoDictionary(), "CFBundleDisplayName")) return v;
    return bundleName(b);
}

std::string applicationSupportFolder(const platform::Bundle& b) {
    return platform::joinPath(platform::dataHome(), folderName(b));
}

std::string applicationCachesDirectory(const platform::Bundle& b) {
    return platform::joinPath(platform::cacheHome(), folderName(b));
}

}  // namespace QXBundle
