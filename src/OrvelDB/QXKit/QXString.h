// String helpers (the string extension group): UUIDs, URL components,
// query strings, percent escapes and small text transformations.
// Text is UTF-8. Where a rule speaks of a "character" it is one Unicode code
// point here; an ill-formed byte counts as one character (U+FFFD) and is
// kept or dropped as a whole. Every result is a new string; nothing keeps
// state, nothing locks, and every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QXString {

// A new random (version 4) UUID: 36 characters, upper-case hex digits in
// groups of 8-4-4-4-12.
std::string UUID();

// base + "/" + component; nothing inserted when base already ends in "/"
// ("a/" + "/b" is "a//b").
std::string stringByAppendingURLComponent(std::string_view base, std::string_view component);

// ---- Query strings -------------------------------------------------------

// Appends one "key=value" pair (both through stringByAddingURLPercentEscapes)
// to a query text, with "&" before it when the text is not empty.
void appendURLParameter(std::string& query, std::string_view key, std::string_view value);

// base + "?" + "k1=v1&k2=v2..." in the order of `parameters`; base unchanged
// when there are none. Keys and values go through
// stringByAddingURLPercentEscapes, which leaves "&", "=", "+", "?", "/" and
// ":" alone: a value holding "&" or "=" does not parse back whole. A "?" is
// added even when base already holds one.
std::string stringByAppendingURLParametersFromDictionary(
    std::string_view base, const std::vector<std::pair<std::string, std::string>>& parameters);

// The same for any range of key/value pairs (std::map: key order).
template <typename Pairs>
std::string stringByAppendingURLParametersFromDictionary(std::string_view base,
                                                         const Pairs& parameters) {
    std::string query;
    for (const auto& [key, value] : parameters) appendURLParameter(query, key, value);
    if (query.empty()) return std::string(base);
    std::string out(base);
    out += '?';
    out += query;
    return out;
}

// Parses a query text (no leading "?"): pieces split at "&", each split at
// "=". A piece without "=" is a key, taken as it stands (not unescaped),
// with the value "". Otherwise the first part is the key and the second the
// value, both unescaped; further parts are dropped ("a=b=c" gives a -> b).
// A later key replaces an earlier one; an empty piece gives "" -> "". "+"
// stays "+". A pair whose key or value cannot be unescaped is skipped and
// parsing goes on.
std::map<std::string, std::string> URLParameters(std::string_view query);

// ---- Percent escapes -----------------------------------------------------

// Escapes as "%XX" (upper case) every byte but ASCII letters, digits and
// the characters of `kept`: the one percent-encoder, which the ones below
// and callers with a set of their own use.
std::string stringByAddingPercentEscapes(std::string_view text, std::string_view kept);

// Escapes every byte that is not legal in a URL (RFC 2396) as "%XX" (upper
// case): controls, space, every byte of a non-ASCII character, and
// '"' '#' '%' '<' '>' '[' ']' '\' '^' '`' '{' '|' '}'. Unreserved
// (letters, digits, "-_.!~*'()") and reserved (";/?:@&=+$,") characters stay.
std::string stringByAddingURLPercentEscapes(std::string_view text);

// As stringByAddingURLPercentEscapes, and also escapes ":/?#[]@!$&'()*+,;=".
std::string stringByAddingURLPercentEscapesIncludingReservedCharacters(std::string_view text);

// Replaces, in this order, "&" by "%26", ":" by "%3A", "?" by "%3F" and "="
// by "%3D"; nothing else is escaped.
std::string stringByAddingMailtoSavePercentEscapes(std::string_view text);

// Replaces every "%XX" by the byte it names. Nothing when a "%" is not
// followed by two hex digits or when the result is not well-formed UTF-8.
std::optional<std::string> stringByReplacingURLPercentEscapes(std::string_view text);

// ---- Comparison ----------------------------------------------------------

// True when the lower-case forms (QXUnicode::lowercase) are equal; false
// when `other` is absent.
bool isEqualToStringIgnoringCase(std::string_view text, std::optional<std::string_view> other);

// True for an empty prefix; false when text has fewer characters than the
// prefix; otherwise whether text's first characters, as many as the prefix
// has, equal the prefix under QXUnicode::compareCaseInsensitive.
bool hasPrefixCaseInsensitive(std::string_view text, std::string_view prefix);

// Looks both texts up through `localized` (the caller's strings table; a
// key that is not found should come back unchanged) and compares the results
// with QXUnicode::compareCaseInsensitive: -1, 0 or 1.
int compareByLocalizedStringValue(std::string_view text, std::string_view other,
                                  const std::function<std::string(const std::string&)>& localized);

// ---- Replacing and removing ----------------------------------------------

enum class QXCompareOptions {
    literal,          // byte-exact, case-sensitive
    caseInsensitive,  // QXUnicode::findCaseInsensitive
};

// Every occurrence of `target` (left to right, not overlapping) replaced.
// An empty target changes nothing.
std::string stringByReplacingEveryOccurrenceOfString(
    std::string_view text, std::string_view target, std::string_view replacement,
    QXCompareOptions options = QXCompareOptions::literal);

// The same in place (the mutable-string group): `text` becomes the result.
// `target` and `replacement` may be views into `text` itself.
void replaceEveryOccurrenceOfString(std::string& text, std::string_view target,
                                    std::string_view replacement,
                                    QXCompareOptions options = QXCompareOptions::literal);

// A set of characters (code points).
class QXCharacterSet {
  public:
    // The characters of a UTF-8 text.
    static QXCharacterSet characters(std::string_view utf8);
    // Space separators, line and paragraph separators, U+0009 to U+000D and U+0085.
    static QXCharacterSet whitespaceAndNewline();
    // Unicode categories Cc and Cf.
    static QXCharacterSet controlCharacters();

    explicit QXCharacterSet(std::function<bool(char32_t)> contains)
        : contains_(std::move(contains)) {}
    bool contains(char32_t c) const { return contains_(c); }

  private:
    std::function<bool(char32_t)> contains_;
};

std::string stringByRemovingCharactersInSet(std::string_view text, const QXCharacterSet& set);
std::string stringByRemovingEverythingExceptCharactersInSet(std::string_view text,
                                                            const QXCharacterSet& set);
// Keeps only "a" to "z".
std::string stringByRemovingEverythingExceptlowercaseASCIILetters(std::string_view text);
// Removes every control character (QXCharacterSet::controlCharacters) but
// line feed and carriage return.
std::string stringByRemovingControlCharacters(std::string_view text);

// Removes `suffix` from the end as often as the text ends with it. An empty
// suffix changes nothing.
std::string substringWithoutTrailingString(std::string_view text, std::string_view suffix);

// "," and ";" -> "_", '"' -> "''", tab -> four spaces; CR and LF removed.
std::string stringByRemovingCSVUnsafeCharacters(std::string_view text);

// A backslash before every double quote.
std::string stringByEscapingForbiddenAppleScriptCharacters(std::string_view text);

// Pieces of `length` characters from the start, the last one shorter when
// needed; none for an empty text. length 0 is a programming error
// (std::logic_error "Invalid parameter not satisfying: length >= 1").
std::vector<std::string> substringsOfLength(std::string_view text, size_t length);

// Each UTF-16 code unit of 128 or more (a character above U+FFFF gives its
// two surrogates) becomes "\uc0\u<decimal>"; a line feed becomes
// "\n\\\n"; everything else stays.
std::string stringFormattedForRTF(std::string_view text);

// ---- CDATA ---------------------------------------------------------------

// Wraps the text in CDATA sections, cut at every "]]" so that no section
// holds "]]>": each non-empty piece becomes "<![CDATA[piece]]>" and "]]"
// stands between neighbouring pieces. "" for "".
std::string cdataString(std::string_view text);

// Removes the CDATA wrappers: split at every "<![CDATA[", each piece split
// at "]]>", the non-empty parts joined. A piece with more than one "]]>"
// cannot be unwrapped: the system log gets "cannot unwrap cdata string
// '<text>', will return original" and the text comes back unchanged.
std::string stringByUnwrappingCData(std::string_view text);

// ---- Paths ---------------------------------------------------------------

// For n = 2 ... 9999: "<path without extension> <n>[.<extension>]"; the
// first at which nothing exists (a dangling symbolic link counts as
// something). "" when all are taken. Reads the file system; no file is
// created, so the path may be taken by the time the caller uses it.
std::string nextAvailablePathByAppendingNumber(std::string_view path);

}  // namespace QXString
