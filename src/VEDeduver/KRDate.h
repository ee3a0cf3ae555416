// Release dates written in a feed. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace KRDate {

// Reads a release date. Accepted (month and day names in English, any
// case, independent of the locale; a missing zone means UTC):
//   "2011-05-03 12:00:00 +0200", "2011-05-03T12:00:00Z", "2011-05-03",
//   "Tue, 03 May 2011 12:00:00 +0000", "May 3, 2011", "3 May 2011".
// Nothing for any other text, an impossible date or time, or more than
// 100 characters.
std::optional<std::chrono::system_clock::time_point> dateFromString(std::string_view text);

}  // namespace KRDate
