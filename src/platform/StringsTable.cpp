/*
 * Looks up text by key in property lists read from disk, falling back from the preferred language
 * to English and then to the key. The cached lookup loads its tables through loadStringsTable and
 * keeps them for the life of the process, while localizedStringInTable searches one table the
 * caller already holds.
 */
#include "platform/StringsTable.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SystemLog.h"

namespace platform {

nlohmann::json loadStringsTable(const std::string& resourcesFolder, const std::string& language,
                                const std::string& table) {
    std::string path = joinPath(resourcesFolder, language + ".lproj/" + table + ".plist");
    auto loaded = readPlistFile(path, 4u << 20);
    if (loaded && loaded->is_object()) return *loaded;
    if (language == "en") systemLogf("strings table %s missing or unreadable", path.c_str());
    return nlohmann::json::object();
}

std::string localizedStringInTable(const std::string& key, const nlohmann::json& table) {
    auto found = table.find(key);
    return found != table.end() && found->is_string() ? found->get<std::string>() : key;
}

std::string localizedStringFromTable(const std::string& key, const std::string& table) {
    std::string folder = resourcesDirectory();
    std::string language = Bundle::preferredLanguage();
    // The user's table, then the English one; loaded tables never change.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::vector<nlohmann::json>>> cache;
    std::shared_ptr<const std::vector<nlohmann::json>> tables;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The line breaks keep the parts apart; without them "ab" + "c" and "a" + "bc" would share
        // a slot. Loading happens under the lock, so a second caller waits instead of reading
        // again. A failed load is stored as an empty object and not retried.
        auto& slot = cache[folder + '\n' + language + '\n' + table];
        if (!slot) {
            std::vector<nlohmann::json> loaded{loadStringsTable(folder, language, table)};
            if (language != "en") loaded.push_back(loadStringsTable(folder, "en", table));
            slot = std::make_shared<const std::vector<nlohmann::json>>(std::move(loaded));
        }
        // Sharing ownership of the constant tables lets the search below run without the lock.
        tables = slot;
    }
    for (const auto& t : *tables) {
        auto found = t.find(key);
        if (found != t.end() && found->is_string()) return found->get<std::string>();
    }
    return key;
}

}  // namespace platform
