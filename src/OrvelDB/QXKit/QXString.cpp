/*
 * Builds, compares, escapes, filters and splits UTF-8 text, and finds free numbered file names.
 * Much of the work rests on three loops: the replacement loop, filterCharacters and split. Code
 * that counts or classifies characters steps through the text with QXUnicode::decodeNext, which
 * moves the position on, and treats undecodable input as U+FFFD; the rest works on bytes. Results
 * are new strings, except where a function takes a std::string reference and changes it in place.
 * Failure shows as an absent or empty result, or as std::logic_error for a bad length.
 */
#include "OrvelDB/QXKit/QXString.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "OrvelDB/QXKit/QXQuerySplit.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/SystemLog.h"

namespace QXString {

std::string UUID() {
    uuid_t raw;
    uuid_generate_random(raw);
    // The text form is 36 characters plus the terminating NUL, which the returned string leaves
    // out.
    char text[37];
    uuid_unparse_upper(raw, text);
    return std::string(text, 36);
}

std::string stringByAppendingURLComponent(std::string_view base, std::string_view component) {
    std::string out(base);
    // An empty base gets the slash too, so "" and "a" give "/a", while "x/" and "a" give "x/a"
    // without a second one.
    if (out.empty() || out.back() != '/') out += '/';
    out += component;
    return out;
}

// ---- Query strings -------------------------------------------------------

void appendURLParameter(std::string& query, std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += stringByAddingURLPercentEscapes(key);
    query += '=';
    query += stringByAddingURLPercentEscapes(value);
}

std::string stringByAppendingURLParametersFromDictionary(
    std::string_view base, const std::vector<std::pair<std::string, std::string>>& parameters) {
    // The explicit template argument selects the template. A plain call would prefer this
    // non-template overload and recurse without end.
    return stringByAppendingURLParametersFromDictionary<
        std::vector<std::pair<std::string, std::string>>>(base, parameters);
}

std::map<std::string, std::string> URLParameters(std::string_view query) {
    std::map<std::string, std::string> result;
    // Later pieces overwrite earlier ones with the same key: "a=1&b&a=2" gives a = "2" and b = "".
    // A key without "=" is stored as written, with its escapes left in, and a pair is dropped when
    // either side cannot be decoded.
    QXKitDetail::splitQuery(
        query, [&](std::string_view rawKey, std::string_view rawValue, bool hasEquals) {
            if (!hasEquals) {
                result[std::string(rawKey)] = "";
                return;
            }
            auto key = stringByReplacingURLPercentEscapes(rawKey);
            auto value = stringByReplacingURLPercentEscapes(rawValue);
            if (key && value) result[std::move(*key)] = std::move(*value);
        });
    return result;
}

// ---- Percent escapes -----------------------------------------------------

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The byte must be unsigned: as a negative char it would index before the digit table. 0xE9 gives
// "%E9", from the digits 14 and 9.
void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Works byte by byte, so a character outside ASCII becomes one escape per byte: U+00E9 is stored
// as C3 A9 and gives "%C3%A9". ASCII letters and digits stay whatever `kept` holds, and a NUL byte
// is escaped even if `kept` contains one.
std::string stringByAddingPercentEscapes(std::string_view text, std::string_view kept) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != '\0' && kept.find(static_cast<char>(c)) != std::string_view::npos);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string stringByAddingURLPercentEscapes(std::string_view text) {
    // RFC 2396: unreserved and reserved characters are legal in a URL.
    return stringByAddingPercentEscapes(text, "-_.!~*'();/?:@&=+$,");
}

std::string stringByAddingURLPercentEscapesIncludingReservedCharacters(std::string_view text) {
    // What is legal and not reserved: the RFC 3986 unreserved characters.
    return stringByAddingPercentEscapes(text, "-_.~");
}

std::string stringByAddingMailtoSavePercentEscapes(std::string_view text) {
    // None of the inserted escapes contains a character that a later pass looks for, so nothing is
    // escaped twice: "a?b=c" gives "a%3Fb%3Dc".
    std::string out = stringByReplacingEveryOccurrenceOfString(text, "&", "%26");
    out = stringByReplacingEveryOccurrenceOfString(out, ":", "%3A");
    out = stringByReplacingEveryOccurrenceOfString(out, "?", "%3F");
    return stringByReplacingEveryOccurrenceOfString(out, "=", "%3D");
}

std::optional<std::string> stringByReplacingURLPercentEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs three bytes counting the "%". A cut one such as "%4" at the end fails
        // the whole text instead of being passed through.
        if (text.size() - i < 3) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step skips the "%", the line
        // below the two digits.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked only once all is decoded, because the bytes of one character can come from several
    // escapes: "%C3%A9" is valid together, "%C3" alone is not.
    if (!QXUnicode::isValidUTF8(out)) return std::nullopt;
    return out;
}

// ---- Comparison ----------------------------------------------------------

bool isEqualToStringIgnoringCase(std::string_view text, std::optional<std::string_view> other) {
    // An absent string equals nothing, not even an empty text.
    if (!other) return false;
    return QXUnicode::lowercase(text) == QXUnicode::lowercase(*other);
}

bool hasPrefixCaseInsensitive(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    // Take as many characters of text as the prefix has.
    size_t textPos = 0, prefixPos = 0;
    // The two positions advance separately, because upper and lower case forms of a character can
    // differ in UTF-8 length. A text that runs out before the prefix cannot match.
    while (prefixPos < prefix.size()) {
        if (textPos >= text.size()) return false;
        QXUnicode::decodeNext(prefix, prefixPos);
        QXUnicode::decodeNext(text, textPos);
    }
    return QXUnicode::compareCaseInsensitive(text.substr(0, textPos), prefix) == 0;
}

int compareByLocalizedStringValue(std::string_view text, std::string_view other,
                                  const std::function<std::string(const std::string&)>& localized) {
    // Orders by the localized forms, not by the texts given. An empty `localized` throws
    // std::bad_function_call.
    return QXUnicode::compareCaseInsensitive(localized(std::string(text)),
                                             localized(std::string(other)));
}

// ---- Replacing and removing ----------------------------------------------

std::string stringByReplacingEveryOccurrenceOfString(std::string_view text, std::string_view target,
                                                     std::string_view replacement,
                                                     QXCompareOptions options) {
    // An empty target would match at every position without moving `pos`, and the loop would not
    // end.
    if (target.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t at, length;
        if (options == QXCompareOptions::caseInsensitive) {
            auto match = QXUnicode::findCaseInsensitive(text, target, pos);
            // The length comes from the match, not from the target, since text that differs in
            // case may take another number of bytes.
            at = match.offset, length = match.length;
        } else {
            at = text.find(target, pos), length = target.size();
        }
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(replacement);
        // The search goes on behind the match in the source text, so inserted replacements are not
        // searched again. Replacing "aa" by "b" in "aaa" gives "ba".
        pos = at + length;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

void replaceEveryOccurrenceOfString(std::string& text, std::string_view target,
                                    std::string_view replacement, QXCompareOptions options) {
    // The result is made in full before `text` changes: the views may
    // point into it.
    std::string replaced =
        stringByReplacingEveryOccurrenceOfString(text, target, replacement, options);
    text = std::move(replaced);
}

QXCharacterSet QXCharacterSet::characters(std::string_view utf8) {
    std::u32string set;
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = QXUnicode::decodeNext(utf8, pos);
        // The same substitution as in filterCharacters, so an invalid sequence in the set matches
        // invalid sequences in the filtered text.
        set += c == QXUnicode::kInvalid ? char32_t(0xFFFD) : c;
    }
    // The closure owns a copy of the characters, so the set does not depend on `utf8` staying
    // alive.
    return QXCharacterSet([set](char32_t c) { return set.find(c) != std::u32string::npos; });
}

QXCharacterSet QXCharacterSet::whitespaceAndNewline() {
    return QXCharacterSet([](char32_t c) {
        // Tab to carriage return and U+0085 are control characters to Unicode, so the category
        // test below would miss them.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
        int8_t type = u_charType(static_cast<UChar32>(c));
        return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR ||
               type == U_PARAGRAPH_SEPARATOR;
    });
}

QXCharacterSet QXCharacterSet::controlCharacters() {
    return QXCharacterSet([](char32_t c) {
        int8_t type = u_charType(static_cast<UChar32>(c));
        // Format characters count as well, so invisible ones such as the zero-width joiner U+200D
        // belong to the set.
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    });
}

namespace {

// Keeps the characters for which keep() holds, in their order.
template <typename Keep>
std::string filterCharacters(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = QXUnicode::decodeNext(text, pos);
        // The substitute is used only for the test. What is kept is copied as the original bytes,
        // so an invalid sequence that passes stays as it was.
        if (keep(c == QXUnicode::kInvalid ? char32_t(0xFFFD) : c))
            out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace

std::string stringByRemovingCharactersInSet(std::string_view text, const QXCharacterSet& set) {
    return filterCharacters(text, [&](char32_t c) { return !set.contains(c); });
}

std::string stringByRemovingEverythingExceptCharactersInSet(std::string_view text,
                                                            const QXCharacterSet& set) {
    return filterCharacters(text, [&](char32_t c) { return set.contains(c); });
}

std::string stringByRemovingEverythingExceptlowercaseASCIILetters(std::string_view text) {
    return filterCharacters(text, [](char32_t c) { return c >= 'a' && c <= 'z'; });
}

std::string stringByRemovingControlCharacters(std::string_view text) {
    QXCharacterSet controls = QXCharacterSet::controlCharacters();
    // Line feed and carriage return are spared although they are control characters; a tab is
    // removed.
    return filterCharacters(
        text, [&](char32_t c) { return c == '\n' || c == '\r' || !controls.contains(c); });
}

std::string substringWithoutTrailingString(std::string_view text, std::string_view suffix) {
    // Every text ends with the empty suffix, so the loop below would never finish.
    if (suffix.empty()) return std::string(text);
    // Takes off repeated suffixes, not just one: "a///" without "/" gives "a", and a text made
    // only of the suffix gives "".
    while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
        text.remove_suffix(suffix.size());
    }
    return std::string(text);
}

std::string stringByRemovingCSVUnsafeCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Comparing single bytes is enough, since UTF-8 uses no ASCII byte inside a longer
        // character. Line breaks vanish without a substitute, so the text on both sides is joined.
        switch (c) {
            case ',':
            case ';':
                out += '_';
                break;
            case '"':
                out += "''";
                break;
            case '\t':
                out += "    ";
                break;
            case '\r':
            case '\n':
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string stringByEscapingForbiddenAppleScriptCharacters(std::string_view text) {
    return stringByReplacingEveryOccurrenceOfString(text, "\"", "\\\"");
}

std::vector<std::string> substringsOfLength(std::string_view text, size_t length) {
    // With a length of 0 the inner loop would not advance, and empty pieces would be added without
    // end.
    if (length < 1) throw std::logic_error("Invalid parameter not satisfying: length >= 1");
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        // Counts decoded characters, not bytes, so no multi-byte character is cut. The last piece
        // may be shorter: "abcde" by 2 gives "ab", "cd", "e".
        for (size_t n = 0; n < length && pos < text.size(); ++n) QXUnicode::decodeNext(text, pos);
        pieces.emplace_back(text.substr(start, pos - start));
    }
    return pieces;
}

std::string stringFormattedForRTF(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto appendUnit = [&out](unsigned unit) { out += "\\uc0\\u" + platform::format("%04u", unit); };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = QXUnicode::decodeNext(text, pos);
        // Done before the range tests, so that the marker for invalid input does not reach the
        // surrogate arithmetic.
        if (c == QXUnicode::kInvalid) c = 0xFFFD;
        if (c == '\n') {
            out += "\n\\\n";
        } else if (c < 128) {
            out.append(text.substr(start, pos - start));
        } else if (c < 0x10000) {
            appendUnit(c);
        } else {
            // Characters above U+FFFF go out as a UTF-16 surrogate pair. U+1F600 less 0x10000 is
            // 0xF600; its upper bits give 0xD83D and its low ten bits 0xDE00.
            appendUnit(0xD800 + ((c - 0x10000) >> 10));
            appendUnit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// ---- CDATA ---------------------------------------------------------------

namespace {

// Gives one piece more than there are separators, empty ones included, so an empty text gives one
// empty piece. The pieces are views into `text`, which must outlive them. The separator must not
// be empty, or the loop would not advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

}  // namespace

std::string cdataString(std::string_view text) {
    if (text.empty()) return {};
    // Each "]]" is written between sections as plain text, so no section can hold the "]]>" that
    // would end it early. "a]]>b" gives "<![CDATA[a]]>]]<![CDATA[>b]]>".
    std::vector<std::string_view> pieces = split(text, "]]");
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += "]]";
        if (!pieces[i].empty()) {
            out += "<![CDATA[";
            out += pieces[i];
            out += "]]>";
        }
    }
    return out;
}

std::string stringByUnwrappingCData(std::string_view text) {
    std::string out;
    for (std::string_view piece : split(text, "<![CDATA[")) {
        if (piece.empty()) continue;
        std::vector<std::string_view> parts = split(piece, "]]>");
        // One opening mark can have one closing mark. A second "]]>" before the next opening makes
        // three parts, and the whole text is returned unchanged instead of being half unwrapped.
        if (parts.size() > 2) {
            platform::systemLog("cannot unwrap cdata string '" + std::string(text) +
                                "', will return original");
            return std::string(text);
        }
        for (std::string_view part : parts) out += part;
    }
    return out;
}

// ---- Paths ---------------------------------------------------------------

std::string nextAvailablePathByAppendingNumber(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    std::string extension = p.extension().string();  // with its "."
    // Only the last extension is split off, so the number goes before it: "a.txt" gives "a 2.txt"
    // and "a.tar.gz" gives "a.tar 2.gz". The path itself is not tested.
    std::string stem = std::string(path.substr(0, path.size() - extension.size()));
    for (int n = 2; n <= 9999; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + extension;
        struct stat st;
        // With lstat a dangling symbolic link counts as taken. Only ENOENT means free; other
        // errors, such as a denied folder, move on to the next number. Nothing is created or
        // reserved, and "" is returned when no number up to 9999 is free.
        if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return {};
}

}  // namespace QXString
