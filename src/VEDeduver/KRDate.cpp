/*
 * Turns a written date into a UTC time point in three stages: read the fields, check them, convert
 * them. The dashed numeric form is tried first, then the free form made of words and numbers in
 * any order. Both fill the same Fields record, whose -1 values mean "not seen yet" and whose zero
 * time and zone stand for midnight UTC. The readers check shape only, so nothing they accept may
 * be converted before valid() has passed it.
 */
#include "VEDeduver/KRDate.h"

#include <strings.h>

#include <ctime>
#include <string>
#include <vector>

namespace KRDate {

namespace {

struct Fields {
    int year = -1, month = -1, day = -1;
    int hour = 0, minute = 0, second = 0;
    long zoneSeconds = 0;
};

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only, which callers establish with allDigits; they pass at most four, so the sum
// cannot overflow.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Sizes are compared first because a view has no terminating zero: strncasecmp then stays inside
// both.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// 1-12 for an English month name or its three-letter form, else 0.
int monthFromName(std::string_view word) {
    static const char* kMonths[] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
    for (int i = 0; i < 12; ++i) {
        std::string_view full(kMonths[i]);
        if (equalsIgnoringCase(word, full) || equalsIgnoringCase(word, full.substr(0, 3))) {
            return i + 1;
        }
    }
    // The one accepted abbreviation of four letters, which the loop misses since it compares the
    // whole name or exactly three letters.
    if (equalsIgnoringCase(word, "Sept")) return 9;
    return 0;
}

bool isWeekdayName(std::string_view word) {
    static const char* kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                  "Friday", "Saturday", "Sunday"};
    for (const char* d : kDays) {
        std::string_view full(d);
        if (equalsIgnoringCase(word, full) || equalsIgnoringCase(word, full.substr(0, 3))) {
            return true;
        }
    }
    return false;
}

// "HH:MM" or "HH:MM:SS".
bool readTime(std::string_view s, Fields& f) {
    // Each part needs two digits, so "9:30" is refused. Ranges are left to valid(), and a failure
    // at the seconds leaves hour and minute already set.
    if (s.size() != 5 && s.size() != 8) return false;
    if (!allDigits(s.substr(0, 2)) || s[2] != ':' || !allDigits(s.substr(3, 2))) return false;
    f.hour = number(s.substr(0, 2));
    f.minute = number(s.substr(3, 2));
    if (s.size() == 8) {
        if (s[5] != ':' || !allDigits(s.substr(6, 2))) return false;
        f.second = number(s.substr(6, 2));
    }
    return true;
}

// "Z", "UTC", "GMT", "+HHMM", "-HH:MM", "+HH".
bool readZone(std::string_view s, Fields& f) {
    if (equalsIgnoringCase(s, "Z") || equalsIgnoringCase(s, "UTC") ||
        equalsIgnoringCase(s, "GMT")) {
        f.zoneSeconds = 0;
        return true;
    }
    if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return false;
    std::string digits;
    for (char c : s.substr(1))
        if (c != ':') digits += c;
    // Colons are gone by now, so "+05:30" and "+0530" both give "0530"; one or three digits are
    // refused as ambiguous.
    if (!allDigits(digits) || (digits.size() != 2 && digits.size() != 4)) return false;
    int hours = number(std::string_view(digits).substr(0, 2));
    int minutes = digits.size() == 4 ? number(std::string_view(digits).substr(2, 2)) : 0;
    if (hours > 14 || minutes > 59) return false;
    // Seconds east of UTC: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, "-0800" gives -28800.
    f.zoneSeconds = (s[0] == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
    return true;
}

// The pieces are views into `text` and hold only while its characters live. Runs of separators
// yield no empty piece, so "May 3,2011" gives "May", "3" and "2011".
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// "YYYY-MM-DD", then optionally "T" or blanks, a time and a zone.
bool readISO(std::string_view text, Fields& f) {
    // The length test comes first: it keeps the fixed positions read after it inside the text.
    if (text.size() < 10 || !allDigits(text.substr(0, 4)) || text[4] != '-' ||
        !allDigits(text.substr(5, 2)) || text[7] != '-' || !allDigits(text.substr(8, 2))) {
        return false;
    }
    f.year = number(text.substr(0, 4));
    f.month = number(text.substr(5, 2));
    f.day = number(text.substr(8, 2));
    std::string_view rest = text.substr(10);
    if (rest.empty()) return true;
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return false;
    rest = rest.substr(1);
    // The time may run straight into its zone ("12:00:00Z", "12:00:00+02:00").
    size_t zoneAt = rest.find_first_of("Zz+- ");
    std::string_view time = rest.substr(0, zoneAt);
    // In "12:00:00 +0200" the first zone character is the blank at 8, so the time is the eight
    // characters before it. A zone spelled "UTC" or "GMT" needs that blank; run together with the
    // time it fails here.
    if (!readTime(time, f)) return false;
    if (zoneAt == std::string_view::npos) return true;
    std::string_view zone = rest.substr(zoneAt);
    while (!zone.empty() && zone[0] == ' ') zone.remove_prefix(1);
    return zone.empty() || readZone(zone, f);
}

// Tokens in any order: weekday, month name, day, year, time, zone.
bool readWritten(std::string_view text, Fields& f) {
    bool haveTime = false, haveZone = false;
    for (std::string_view t : tokens(text)) {
        if (allDigits(t)) {
            // Length tells a year from a day: four digits are the year, one or two the day. A
            // second year or day, or a number of three digits, refuses the whole text.
            if (t.size() == 4 && f.year < 0) {
                f.year = number(t);
            } else if (t.size() <= 2 && f.day < 0) {
                f.day = number(t);
            } else {
                return false;
            }
        } else if (int m = monthFromName(t); m && f.month < 0) {
            f.month = m;
        } else if (isWeekdayName(t)) {
            continue;
        } else if (!haveTime && readTime(t, f)) {
            haveTime = true;
        } else if (!haveZone && readZone(t, f)) {
            haveZone = true;
        } else {
            return false;
        }
    }
    // Time and zone may be missing, but year, month and day may not. A day of 0 gets through here
    // and is refused by valid().
    return f.year >= 0 && f.month > 0 && f.day >= 0;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid(const Fields& f) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays. Years before 1970 are refused, which also
    // catches a field never set.
    if (f.year < 1970 || f.month < 1 || f.month > 12 || f.day < 1) return false;
    int days = kDays[f.month - 1] + (f.month == 2 && isLeap(f.year) ? 1 : 0);
    // Second 60 is allowed for leap seconds; timegm carries it into the next minute. Other excess
    // must be refused here, as timegm would quietly turn 29 February 2011 into 1 March.
    return f.day <= days && f.hour < 24 && f.minute < 60 && f.second < 61;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> dateFromString(std::string_view text) {
    if (text.size() > 100) return std::nullopt;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    Fields f;
    if (!readISO(text, f)) {
        // A failed first attempt may have left fields behind: "2011-05-03 noon" sets year, month
        // and day before its time is refused. Without the reset the second reader would take them
        // as already seen.
        f = Fields();
        if (!readWritten(text, f)) return std::nullopt;
    }
    if (!valid(f)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    std::time_t t = timegm(&tm);
    // The fields were converted as if they were UTC, so the offset is taken off: 12:00 at +0200
    // becomes 10:00 UTC.
    return std::chrono::system_clock::from_time_t(t - f.zoneSeconds);
}

}  // namespace KRDate
