/*
 * Writes JSON values as canonical text, reads such text back, and cuts the "_rev" member out of a
 * document or splices another one in. A recursive writer appends to one string as it walks a
 * parsed value; a single-pass reader finds the reserved members by byte position and rejects text
 * that does not have the writer's form. Both describe the place of "_rev" by byte positions and
 * two flags, and one splicing function builds the final text from either. The reader must accept
 * nothing the writer would not produce, so a change to the text form has to be made in both. The
 * database operations throw here, except two that forward to an overridable one.
 */
#include "OrvelDB/ODBDatabase.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/JsonNesting.h"
#include "platform/SystemLog.h"
#include "platform/UTF8.h"

namespace {

// Counts the top-level container too. The writer and objectFromSerializedData share this limit,
// which also bounds the recursion in write and normaliseNumbers.
constexpr int kMaxNesting = 512;

// Being [[noreturn]], it lets the non-void methods below consist of this call alone, without a
// return statement.
[[noreturn]] void genericStub() { throw std::logic_error("generic stub called"); }

// The canonical writer. On failure `error` holds the reason and `where` the
// path of the value that could not be written.
class CanonicalWriter {
  public:
    // out_ refers to own_ here, so a copy of a writer would still append to the original's string.
    // Use a writer in place and do not copy it.
    CanonicalWriter() : out_(own_) {}
    // Appends to `out` instead of a text of its own.
    explicit CanonicalWriter(std::string& out) : out_(out) {}

    // `depth` is the number of containers already open around the value. A failure leaves the
    // partial text in out_, so the text must be dropped when this gives false.
    bool write(const nlohmann::json& value, int depth) {
        using T = nlohmann::json::value_t;
        switch (value.type()) {
            case T::object:
            case T::array:
                // The top-level container arrives with depth 0, so the 512th level arrives with
                // 511 and passes, and the 513th arrives with 512 and is refused.
                if (depth >= kMaxNesting) return fail("nesting deeper than 512 levels");
                return value.is_object() ? writeObject(value, depth + 1)
                                         : writeArray(value, depth + 1);
            case T::string:
                return writeString(value.get_ref<const std::string&>());
            case T::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                return true;
            case T::null:
                out_ += "null";
                return true;
            case T::number_integer:
                appendInteger(value.get<int64_t>());
                return true;
            case T::number_unsigned:
                // Kept apart from the signed case because a value above 2^63 - 1 does not fit
                // int64_t.
                appendInteger(value.get<uint64_t>());
                return true;
            case T::number_float:
                return writeDouble(value.get<double>());
            case T::binary:
                return fail("binary value");
            case T::discarded:
                return fail("discarded value");
        }
        return fail("unknown value type");
    }

    // A top-level object with its "_rev" member left out. `revision` gets
    // where that member goes in the canonical order: the offset in the text
    // and whether members stand before and after it.
    bool writeWithoutRevision(const nlohmann::json& object,
                              ODBDatabase::RevisionlessText& revision) {
        out_ += '{';
        bool first = true;
        bool placed = false;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string& key = it.key();
            // The value is not looked at, so a "_rev" that could not be written does not fail the
            // document. `first` stays unchanged, so the skipped member leaves no stray comma.
            if (key == kODBRevFieldKey) continue;
            // The first key after "_rev" in byte order fixes the place, whether or not the
            // document has that member. The offset is taken before the comma is written:
            // {"_id":"a","_rev":"1-x","b":1} gives {"_id":"a","b":1} with revisionOffset 10 and
            // both flags true.
            if (!placed && key > kODBRevFieldKey) {
                revision.revisionOffset = out_.size();
                revision.membersBefore = !first;
                revision.membersAfter = true;
                placed = true;
            }
            if (!first) out_ += ',';
            first = false;
            // The comma operator puts the colon between key and value, and a key that fails stops
            // the step before both. Depth 1 counts the object opened above, so the nesting limit
            // falls at the same level as in write.
            if (!writeString(key) || (out_ += ':', !write(it.value(), 1))) {
                where_ = "." + key + where_;
                return false;
            }
        }
        // No key sorts after "_rev", so its place is just before the closing brace. For an empty
        // object that is offset 1 with both flags false.
        if (!placed) {
            revision.revisionOffset = out_.size();
            revision.membersBefore = !first;
            revision.membersAfter = false;
        }
        out_ += '}';
        return true;
    }

    std::string& text() { return out_; }
    const std::string& error() const { return error_; }
    std::string where() const { return "$" + where_; }

  private:
    bool writeObject(const nlohmann::json& object, int depth) {
        // nlohmann::json keeps members in a std::map ordered by std::less on
        // std::string: ascending byte order, which is the canonical order.
        out_ += '{';
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!first) out_ += ',';
            first = false;
            if (!writeString(it.key()) || (out_ += ':', !write(it.value(), depth))) {
                // Each level puts its own step in front while the failure travels outwards: a NaN
                // in {"a":[1,NaN]} gives "[1]", then ".a[1]", which where() returns as "$.a[1]".
                where_ = "." + it.key() + where_;
                return false;
            }
        }
        out_ += '}';
        return true;
    }

    bool writeArray(const nlohmann::json& array, int depth) {
        out_ += '[';
        size_t index = 0;
        for (const auto& element : array) {
            if (index) out_ += ',';
            if (!write(element, depth)) {
                where_ = "[" + std::to_string(index) + "]" + where_;
                return false;
            }
            ++index;
        }
        out_ += ']';
        return true;
    }

  public:
    // Public because textWithRevision uses it for the revision alone. The check comes before the
    // opening quote, so an invalid string adds nothing to the text.
    bool writeString(std::string_view s) {
        if (!platform::UTF8::isValid(s)) return fail("string is not valid UTF-8");
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        size_t run = 0;  // start of the pending unescaped run
        for (size_t i = 0; i < s.size(); ++i) {
            // Without the cast, bytes of non-ASCII characters would be negative where char is
            // signed, and would pass for control characters below.
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            // Copies the ordinary bytes since the last escape in one go and starts the next run
            // after this byte. The append after the loop adds the final run.
            out_.append(s, run, i - run);
            run = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                default: {
                    // Only control characters below 0x20 reach this case, so the first two digits
                    // are fixed; 0x1f gives 1 and f for the others.
                    char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out_.append(esc, 6);
                }
            }
        }
        out_.append(s, run, s.size() - run);
        out_ += '"';
        return true;
    }

  private:
    template <class Int>
    void appendInteger(Int v) {
        // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters,
        // so to_chars has room and its error code need not be tested.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    // Integral values inside the signed 64-bit range are written as integers
    // (2.0 as 2); others in the shortest text that reads back as the same
    // double. Deterministic, so equal contents give equal revisions.
    bool writeDouble(double d) {
        if (!std::isfinite(d)) return fail("NaN or infinite number");
        // The upper bound is exclusive because 2^63 does not fit int64_t and the cast would be
        // undefined; -2^63 fits. Negative zero passes too and is written as 0, while 1e300 goes on
        // to dump().
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            appendInteger(static_cast<int64_t>(d));
            return true;
        }
        out_ += nlohmann::json(d).dump();
        return true;
    }

    // Sets only the reason; the enclosing containers add the path as they return.
    bool fail(const char* reason) {
        error_ = reason;
        return false;
    }

    std::string own_;
    std::string& out_;
    std::string error_;
    std::string where_;
};

// Integers that fit int64 become number_integer. Larger ones up to 2^64 - 1
// stay unsigned integers, so that they are written back digit for digit and
// a document's text (and its revision) survives any number of round trips;
// integers beyond that are already doubles.
void normaliseNumbers(nlohmann::json& value) {
    if (value.is_structured()) {
        // Iterating over an object visits its member values. Each container level costs one nested
        // call, which is why the caller limits the depth before parsing.
        for (auto& child : value) normaliseNumbers(child);
    } else if (value.is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned: 5 becomes a signed 5 here, while
        // 9223372036854775808 stays unsigned.
        uint64_t u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            value = static_cast<int64_t>(u);
    }
}

}  // namespace

std::optional<std::string> ODBDatabase::jsonStringForObject(const nlohmann::json& object) {
    if (!object.is_structured()) {
        platform::systemLogf(
            "making the JSON representation failed: top level is not an object or array");
        return std::nullopt;
    }
    CanonicalWriter writer;
    if (!writer.write(object, 0)) {
        platform::systemLogf("making the JSON representation failed: %s at %s",
                             writer.error().c_str(), writer.where().c_str());
        return std::nullopt;
    }
    // text() gives a non-const reference, so the writer's string is moved out and not copied.
    return std::move(writer.text());
}

std::optional<ODBDatabase::RevisionlessText> ODBDatabase::canonicalTextWithoutRevision(
    const nlohmann::json& document) {
    RevisionlessText result;
    if (!canonicalTextWithoutRevision(document, result)) return std::nullopt;
    return result;
}

bool ODBDatabase::canonicalTextWithoutRevision(const nlohmann::json& document,
                                               RevisionlessText& into) {
    if (!document.is_object()) {
        platform::systemLogf(
            "making the JSON representation failed: the document is not an object");
        return false;
    }
    // Must be empty at the start, since revisionOffset is taken from the size of the whole string.
    into.text.clear();
    CanonicalWriter writer(into.text);
    // After a failure here `into` holds a partial text and must not be used.
    if (!writer.writeWithoutRevision(document, into)) {
        platform::systemLogf("making the JSON representation failed: %s at %s",
                             writer.error().c_str(), writer.where().c_str());
        return false;
    }
    return true;
}

namespace {

// The canonical text of a document whose text without "_rev" is `before`
// followed by `after`, with "_rev" set to `revision` between them (none:
// without "_rev"); written straight into the result, one allocation.
std::string textWithRevision(std::string_view before, std::string_view after, bool membersBefore,
                             bool membersAfter, std::optional<std::string_view> revision) {
    std::string out;
    // The 10 bytes are the quoted key with its colon (7), the quotes around the revision (2) and
    // one comma.
    out.reserve(before.size() + after.size() + (revision ? revision->size() + 10 : 0));
    out += before;
    if (revision) {
        // One comma is added when there is a neighbour on either side. With members before,
        // `after` already begins with the next member's comma; without them it begins with that
        // member's key, so the comma follows the revision: {"b":1} becomes {"_rev":"1-x","b":1}.
        if (membersBefore) out += ',';
        out += "\"_rev\":";
        // A temporary writer appending to `out`, used for the quoting, escaping and UTF-8 check of
        // the revision.
        if (!CanonicalWriter(out).writeString(*revision)) {
            throw std::logic_error("Invalid parameter not satisfying: revision is UTF-8");
        }
        if (membersAfter && !membersBefore) out += ',';
    }
    out += after;
    return out;
}

}  // namespace

std::string ODBDatabase::RevisionlessText::withRevision(std::string_view revision) const {
    // Viewing the text avoids copying its two halves before they are joined. revisionOffset must
    // belong to this very text.
    const std::string_view whole(text);
    return textWithRevision(whole.substr(0, revisionOffset), whole.substr(revisionOffset),
                            membersBefore, membersAfter, revision);
}

std::optional<std::string> ODBDatabase::serializedDataForObject(const nlohmann::json& object) {
    return jsonStringForObject(object);
}

namespace {

// A reader that accepts only text the canonical writer makes (no blanks,
// members in ascending key order, only the writer's escapes, integers in
// plain decimal within the 64-bit ranges); floating-point numbers, escaped
// keys and deep nesting are left to the parser.
class CanonicalReader {
  public:
    explicit CanonicalReader(std::string_view text) : text_(text) {}

    bool readDocument(ODBDatabase::CanonicalDocumentText& into) {
        // Clears what an earlier use of `into` left behind. After a false result the fields may be
        // partly filled.
        into = ODBDatabase::CanonicalDocumentText{};
        // This view, documentID and revision all point into the caller's bytes, which must outlive
        // them.
        into.text = text_;
        if (!take('{')) return false;
        bool hasID = false;
        bool placed = false;  // where "_rev" stands (or would) is known
        size_t members = 0;
        std::string_view previousKey;
        // In a text that is cut off, neither a comma nor a key can be taken, so the loop ends with
        // false.
        while (!take('}')) {
            // Stands before the member's comma, while keyStart stands at its opening quote.
            const size_t memberStart = at_;
            if (members > 0 && !take(',')) return false;
            const size_t keyStart = at_;
            std::string_view key;
            // Requiring strictly ascending keys rules out duplicates as well as a wrong order.
            if (!readKey(key) || (members > 0 && key <= previousKey) || !take(':')) return false;
            const size_t valueStart = at_;
            if (!readValue(1)) return false;
            std::string_view value = text_.substr(valueStart, at_ - valueStart);
            // Entered once, at the first key not below "_rev". "_deleted" and "_id" both sort
            // before it, so this branch cannot swallow them.
            if (!placed && key >= kODBRevFieldKey) {
                placed = true;
                into.membersBefore = members > 0;
                if (key == kODBRevFieldKey) {
                    if (!plainString(value, into.revision)) return false;
                    // The leading comma belongs to the range: in {"_id":"a","_rev":"1-x","b":1} it
                    // runs from 10 up to 23, and without it {"_id":"a","b":1} remains.
                    into.revisionBegin = members > 0 ? memberStart : keyStart;
                    into.revisionEnd = at_;
                    if (members == 0 && peek() == ',') ++into.revisionEnd;
                    into.membersAfter = peek() == ',';
                } else {
                    into.revisionBegin = into.revisionEnd = memberStart;
                    into.membersAfter = true;
                }
            } else if (key == kODBIdFieldKey) {
                std::optional<std::string_view> id;
                if (!plainString(value, id)) return false;
                into.documentID = *id;
                hasID = true;
            } else if (key == kODBDeletedKey) {
                // Compared with its quotes, so the boolean true or the string "yes" is not a
                // deletion.
                into.deletion = value == "\"YES\"";
            }
            previousKey = key;
            ++members;
        }
        if (!placed) {
            // at_ is just past the closing brace, so this is the empty range before it.
            // membersAfter keeps the false from the reset.
            into.revisionBegin = into.revisionEnd = at_ - 1;
            into.membersBefore = members > 0;
        }
        // Bytes after the closing brace, even a single newline, make the text non-canonical.
        return hasID && at_ == text_.size();
    }

  private:
    // The document is the first level and readValue(1) may open the second, so 64 levels are read
    // in all.
    static constexpr int kMaxDepth = 64;

    // Gives '\0' at the end of the text, which starts no value, so callers need no bounds test of
    // their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c || at_ >= text_.size()) return false;
        ++at_;
        return true;
    }

    // A string value without escapes: its characters.
    static bool plainString(std::string_view value, std::optional<std::string_view>& into) {
        // With an escape inside, the view would hold the escaped spelling and not the characters.
        if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string_view::npos)
            return false;
        into = value.substr(1, value.size() - 2);
        return true;
    }

    bool readKey(std::string_view& key) {
        const size_t start = at_;
        if (!readString()) return false;
        // at_ is past the closing quote, so the length loses 2 for the quotes. Escaped keys are
        // refused because the order check compares raw text, while the writer orders the unescaped
        // keys.
        key = text_.substr(start + 1, at_ - start - 2);
        return key.find('\\') == std::string_view::npos;
    }

    bool readString() {
        if (!take('"')) return false;
        const size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                if (!platform::UTF8::isValid(text_.substr(start, at_ - start))) return false;
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') continue;
            // Steps onto the character after the backslash, so that an escaped quote is not taken
            // for the end of the string.
            if (++at_ >= text_.size()) return false;
            switch (text_[at_]) {
                case '"':
                case '\\':
                case 'b':
                case 't':
                case 'n':
                case 'f':
                case 'r':
                    break;
                case 'u': {
                    // \u00xx in lower-case hex, for the control characters
                    // without a short escape.
                    auto hex = text_.substr(at_ + 1, 4);
                    if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0') return false;
                    int value = 0;
                    for (char h : hex.substr(2)) {
                        int digit = h >= '0' && h <= '9'   ? h - '0'
                                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                           : -1;
                        if (digit < 0) return false;
                        value = value * 16 + digit;
                    }
                    if (value >= 0x20 || value == '\b' || value == '\t' || value == '\n' ||
                        value == '\f' || value == '\r')
                        return false;
                    // Lands on the last hex digit; the loop's own increment steps past it.
                    at_ += 4;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // An integer as the writer writes an int64 or uint64 value.
    bool readInteger() {
        const bool negative = take('-');
        const size_t start = at_;
        while (peek() >= '0' && peek() <= '9') ++at_;
        std::string_view digits = text_.substr(start, at_ - start);
        // readValue sends every unexpected character here, where the lack of digits turns it down.
        // Leading zeros, as in 07, are not the writer's form.
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
        if (negative && digits == "0") return false;
        if (peek() == '.' || peek() == 'e' || peek() == 'E') return false;
        // Ranges by length, then by the digits of the limits.
        const std::string_view limit =
            negative ? std::string_view("9223372036854775808") : "18446744073709551615";
        // Digit strings of equal length compare as text just as they do as numbers, so no
        // conversion can overflow: 18446744073709551616 has 20 digits like the limit but is
        // greater, and is refused.
        return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    }

    bool readLiteral(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off word simply does not match. In
        // "truex" the word matches, but the caller then finds no comma or closing bracket.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool readValue(int depth) {
        switch (peek()) {
            case '"':
                return readString();
            case '{': {
                if (depth >= kMaxDepth) return false;
                ++at_;
                std::string_view previousKey;
                // `first` permits an empty object and a first member without a comma. After a
                // comma a key must follow, so {"a":1,} is refused.
                for (bool first = true; !take('}'); first = false) {
                    std::string_view key;
                    if ((!first && !take(',')) || !readKey(key) || (!first && key <= previousKey) ||
                        !take(':') || !readValue(depth + 1))
                        return false;
                    previousKey = key;
                }
                return true;
            }
            case '[': {
                if (depth >= kMaxDepth) return false;
                ++at_;
                for (bool first = true; !take(']'); first = false) {
                    if ((!first && !take(',')) || !readValue(depth + 1)) return false;
                }
                return true;
            }
            case 't':
                return readLiteral("true");
            case 'f':
                return readLiteral("false");
            case 'n':
                return readLiteral("null");
            default:
                return readInteger();
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

bool ODBDatabase::readCanonicalDocumentText(std::string_view text, CanonicalDocumentText& into) {
    return CanonicalReader(text).readDocument(into);
}

ODBDatabase::RevisionlessText ODBDatabase::CanonicalDocumentText::revisionless() const {
    RevisionlessText result;
    // The result owns a copy of the text, so it stays valid after the viewed bytes are gone.
    revisionless(result);
    return result;
}

std::string ODBDatabase::CanonicalDocumentText::withRevision(
    std::optional<std::string_view> revision) const {
    // The range left out includes the comma of the old "_rev", so the two halves join correctly
    // with or without a new one.
    return textWithRevision(text.substr(0, revisionBegin), text.substr(revisionEnd), membersBefore,
                            membersAfter, revision);
}

void ODBDatabase::CanonicalDocumentText::revisionless(RevisionlessText& into) const {
    // `text` must not view into.text itself: assign would cut that string before append reads the
    // tail. Everything before revisionBegin is kept, so it serves unchanged as the offset.
    into.text.assign(text, 0, revisionBegin);
    into.text.append(text, revisionEnd);
    into.revisionOffset = revisionBegin;
    into.membersBefore = membersBefore;
    into.membersAfter = membersAfter;
}

std::optional<nlohmann::json> ODBDatabase::objectFromSerializedData(std::string_view data) {
    // Comes before the parse because normaliseNumbers recurses through whatever the parse returns.
    if (platform::jsonNestsDeeperThan(data, kMaxNesting)) return std::nullopt;
    // The last argument turns exceptions off, so malformed text gives a discarded value, which the
    // next line tests.
    nlohmann::json parsed = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_structured()) return std::nullopt;
    normaliseNumbers(parsed);
    return parsed;
}

std::optional<nlohmann::json> ODBDatabase::objectFromUTF8Bytes(std::string_view text) {
    if (!platform::UTF8::isValid(text)) return std::nullopt;
    if (auto parsed = objectFromSerializedData(text)) return parsed;
    // Reached for valid UTF-8 that is not an object or array: both 42 and the unfinished {"a":
    // come back as strings holding those characters.
    return nlohmann::json(std::string(text));
}

std::optional<nlohmann::json> ODBDatabase::documentWithID(const std::string&) { genericStub(); }

std::optional<ODBViewResult> ODBDatabase::resultForView(const std::string&,
                                                        const std::optional<std::string>&,
                                                        const std::optional<std::string>&, bool) {
    genericStub();
}

std::optional<ODBViewResult> ODBDatabase::resultForView(const std::string& viewName, bool reduce) {
    // Reaches the override of a derived class through the virtual call. A class that declares only
    // the four-argument form hides this overload by name unless it adds a using-declaration.
    return resultForView(viewName, std::nullopt, std::nullopt, reduce);
}

bool ODBDatabase::updateDocuments(const std::vector<nlohmann::json>&, ODBError*) { genericStub(); }

bool ODBDatabase::updateDocumentsWithTexts(const std::vector<std::string>& texts, ODBError* error) {
    std::vector<nlohmann::json> documents;
    documents.reserve(texts.size());
    for (const auto& text : texts) {
        auto document = objectFromSerializedData(text);
        // All texts are parsed before the first update, so one bad text means that nothing is
        // stored. `error` is not written in this case.
        if (!document || !document->is_object()) return false;
        documents.push_back(std::move(*document));
    }
    // A virtual call, so a class that overrides only updateDocuments can take texts as well.
    return updateDocuments(documents, error);
}

std::optional<nlohmann::json> ODBDatabase::updateDocument(const nlohmann::json&, ODBError*) {
    genericStub();
}

bool ODBDatabase::deleteDocument(const nlohmann::json&, ODBError*) { genericStub(); }

bool ODBDatabase::deleteDocuments(const std::vector<nlohmann::json>&, ODBError*) { genericStub(); }

size_t ODBDatabase::documentCount() { genericStub(); }

std::string ODBDatabase::databaseID() { genericStub(); }
