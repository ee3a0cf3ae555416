/*
 * Reads a folder's two property lists into JSON objects, choosing the localized one by an explicit
 * language or by $LANG.
 */
#include "platform/Bundle.h"

#include <cstdlib>

#include "platform/Paths.h"
#include "platform/Plist.h"

namespace platform {

namespace {
// Anything but a dictionary at the top becomes an empty object, so callers can look up keys
// without checking the type.
nlohmann::json readDictionary(const std::string& path) {
    auto j = readPlistFile(path, 1u << 20);
    return j && j->is_object() ? *j : nlohmann::json::object();
}

// "de_DE.UTF-8" gives "de"; "C.UTF-8" is cut to "C" and so gives "en".
std::string languageFromEnvironment() {
    const char* lang = std::getenv("LANG");
    std::string l = lang ? lang : "";
    auto cut = l.find_first_of("_.@");
    if (cut != std::string::npos) l.resize(cut);
    if (l.empty() || l == "C" || l == "POSIX") return "en";
    return l;
}
}  // namespace

std::string Bundle::preferredLanguage() { return languageFromEnvironment(); }

Bundle::Bundle(std::string path, nlohmann::json info, nlohmann::json localizedInfo)
    : path_(std::move(path)), info_(std::move(info)), localizedInfo_(std::move(localizedInfo)) {}

Bundle Bundle::atPath(const std::string& path, const std::string& language) {
    std::string lang = language.empty() ? languageFromEnvironment() : language;
    return Bundle(path, readDictionary(joinPath(path, "Info.plist")),
                  readDictionary(joinPath(path, lang + ".lproj/InfoPlist.plist")));
}

const Bundle& Bundle::mainBundle() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static const Bundle* b = new Bundle(atPath(resourcesDirectory()));
    return *b;
}

}  // namespace platform
