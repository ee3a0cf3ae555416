/*
 * Looks up user-visible text through the platform's strings tables, under the table name
 * "Localizable", and fills the placeholders of a format.
 */
#include "app/WNLocalizedString.h"

#include "platform/StringsTable.h"

nlohmann::json WNLoadStringsTable(const std::string& resourcesFolder, const std::string& language) {
    return platform::loadStringsTable(resourcesFolder, language, "Localizable");
}

std::string WNLocalizedStringInTable(const std::string& key, const nlohmann::json& table) {
    return platform::localizedStringInTable(key, table);
}

std::string WNLocalizedString(const std::string& key) {
    return platform::localizedStringFromTable(key, "Localizable");
}

std::string WNFillFormat(const std::string& format, const std::vector<std::string>& arguments) {
    std::string text;
    size_t from = 0, next = 0;
    // With "%@ of %@" and the single argument "3", the second placeholder finds next at 1, past
    // the list, and the result is "3 of ".
    for (size_t at; (at = format.find("%@", from)) != std::string::npos; from = at + 2) {
        text.append(format, from, at - from);
        if (next < arguments.size()) text += arguments[next];
        ++next;
    }
    return text.append(format, from, std::string::npos);
}
