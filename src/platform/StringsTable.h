// Strings tables: user-visible text by its English key, one table per
// subsystem ("<language>.lproj/<table>.plist" among the resources, a
// dictionary of English key to text).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace platform {

// The table `table` of one language in `resourcesFolder`; empty when the
// file is missing or unreadable (logged for English, which should exist).
nlohmann::json loadStringsTable(const std::string& resourcesFolder, const std::string& language,
                                const std::string& table);

// The text of `key` in `table`; the key itself when the table lacks it or
// holds something other than a string for it.
std::string localizedStringInTable(const std::string& key, const nlohmann::json& table);

// The text of `key` in the table `table` of the resources folder, in the
// user's language, else in English, else the key itself. Each table is read
// once per resources folder and language. Any thread.
std::string localizedStringFromTable(const std::string& key, const std::string& table);

}  // namespace platform
