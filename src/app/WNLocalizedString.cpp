#include "app/WNLocalizedString.h"

std::string WNLocalizedString(const std::string& key) { return key; }
