/*
 * Case mapping, comparison and search over UTF-8 by ICU's rules. Lower-casing and comparison
 * convert whole texts to ICU strings, while the search works on arrays of code points with their
 * byte offsets, so that a match on folded characters can be reported as bytes of the original
 * haystack.
 */
#include "OrvelDB/QXKit/QXUnicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

namespace QXUnicode {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Decodes into code points with the byte offset of each (and the end).
void decodeAll(std::string_view text, std::vector<char32_t>& chars, std::vector<size_t>& offsets) {
    size_t pos = 0;
    while (pos < text.size()) {
        offsets.push_back(pos);
        char32_t c = decodeNext(text, pos);
        // An ill-formed byte therefore matches any other ill-formed byte, and a real U+FFFD too.
        chars.push_back(c == kInvalid ? 0xFFFD : c);
    }
    // The extra end offset gives a length to a match that reaches the last character.
    offsets.push_back(pos);
}

}  // namespace

std::string lowercase(std::string_view text) {
    std::string out;
    fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
    int8_t r =
        fromUTF8(a).caseCompare(fromUTF8(b), U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

Match findCaseInsensitive(std::string_view haystack, std::string_view needle, size_t from) {
    Match none{std::string_view::npos, 0};
    if (needle.empty() || from >= haystack.size()) return none;
    std::vector<char32_t> h, n;
    std::vector<size_t> hOff, nOff;
    decodeAll(haystack, h, hOff);
    decodeAll(needle, n, nOff);
    // Folding one code point to one keeps h and hOff in step.
    for (auto& c : h)
        c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    for (auto& c : n)
        c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
    for (size_t i = 0; i + n.size() <= h.size(); ++i) {
        // A `from` inside a character starts the search at the next one.
        if (hOff[i] < from) continue;
        size_t k = 0;
        while (k < n.size() && h[i + k] == n[k]) ++k;
        // For "äB" and "b" the offsets are 0, 2, 3, so the match is offset 2, length 1.
        if (k == n.size()) return Match{hOff[i], hOff[i + n.size()] - hOff[i]};
    }
    return none;
}

}  // namespace QXUnicode
