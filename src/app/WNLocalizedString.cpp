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
