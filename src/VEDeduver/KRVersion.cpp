/*
 * Reads dotted versions and build numbers as whole numbers. Both go through magnitude(), which
 * stops at the first non-digit and saturates instead of wrapping, so odd text gives a number and
 * not an error.
 */
#include "VEDeduver/KRVersion.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace KRVersion {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits of `text` from `pos` as an unsigned magnitude, saturating.
uint64_t magnitude(std::string_view text, size_t pos) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        auto digit = static_cast<uint64_t>(text[pos] - '0');
        // The test is made before multiplying, so nothing wraps: 1844674407370955161 followed by 5
        // is exactly UINT64_MAX, followed by 6 it saturates, and further digits keep it there.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

}  // namespace

std::vector<uint64_t> components(std::string_view text) {
    std::vector<uint64_t> out;
    if (text.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        size_t pos = 0;
        while (pos < piece.size() && isBlank(piece[pos])) ++pos;
        // A piece without digits still counts, which keeps later ones in place: "10..6" gives 10,
        // 0, 6, and "10." gives 10, 0.
        out.push_back(magnitude(piece, pos));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

int compareComponents(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Padding with 0 also makes an empty text equal to "0".
        uint64_t x = i < a.size() ? a[i] : 0;
        uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int compare(std::string_view a, std::string_view b) {
    return compareComponents(components(a), components(b));
}

int64_t buildNumber(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    uint64_t m = magnitude(text, pos);
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) return m > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(m);
    // A magnitude of 2^63 is INT64_MIN itself and larger ones saturate to it; the cast and
    // negation below are exact up to INT64_MAX.
    if (m > kMax) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(m);
}

}  // namespace KRVersion
