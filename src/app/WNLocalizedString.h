// User-visible text by its English key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The text of `key` in the strings table of the user's language
// ("<lang>.lproj/Localizable.plist" among the resources, read once), else
// the English table; a key missing from the tables is its own text. Any
// thread.
std::string WNLocalizedString(const std::string& key);

// `format` with each "%@" filled in order by the next of `arguments` (a
// "%@" inside an argument is never filled; one past the last argument is
// left out). Data (a peer's name, a file name) is only ever an argument,
// never the format. The window's WNFormat is this over Qt's strings.
std::string WNFillFormat(const std::string& format, const std::vector<std::string>& arguments);

// The table of one language: a dictionary of English key to text; empty
// when the file is missing or unreadable (logged).
nlohmann::json WNLoadStringsTable(const std::string& resourcesFolder, const std::string& language);

// The text of `key` in `table`; the key itself when the table lacks it or
// holds something other than a string for it.
std::string WNLocalizedStringInTable(const std::string& key, const nlohmann::json& table);
