// User-visible text by its English key.
#pragma once

#include <string>

// The text of `key` in the default strings table. There is no strings
// table yet (the tables come with the user interface), so every key is its
// own text, as for a key missing from a table. Any thread.
std::string WNLocalizedString(const std::string& key);
