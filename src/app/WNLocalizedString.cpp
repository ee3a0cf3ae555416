#include "app/WNLocalizedString.h"

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

nlohmann::json WNLoadStringsTable(const std::string& resourcesFolder, const std::string& language) {
    std::string path = platform::joinPath(resourcesFolder, language + ".lproj/Localizable.plist");
    auto table = platform::readPlistFile(path, 4u << 20);
    if (table && table->is_object()) return *table;
    if (language == "en")
        platform::systemLogf("strings table %s missing or unreadable", path.c_str());
    return nlohmann::json::object();
}

std::string WNLocalizedStringInTable(const std::string& key, const nlohmann::json& table) {
    auto found = table.find(key);
    return found != table.end() && found->is_string() ? found->get<std::string>() : key;
}

std::string WNLocalizedString(const std::string& key) {
    // Read once; both tables stay unchanged afterwards, so any thread reads.
    static const nlohmann::json tables = [] {
        std::string folder = platform::resourcesDirectory();
        std::string language = platform::Bundle::preferredLanguage();
        nlohmann::json both = nlohmann::json::array();
        both.push_back(WNLoadStringsTable(folder, language));
        if (language != "en") both.push_back(WNLoadStringsTable(folder, "en"));
        return both;
    }();
    for (const auto& table : tables) {
        auto found = table.find(key);
        if (found != table.end() && found->is_string()) return found->get<std::string>();
    }
    return key;
}
