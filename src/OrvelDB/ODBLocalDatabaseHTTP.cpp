// The database service's answers for one database (ODBHTTPRoutes picks
// which).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "OrvelDB/ODBHTTPReply.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "platform/ParallelFor.h"

using ODBHTTPDataResponse::httpJSONDataResponseWithObject;

namespace {

using json = nlohmann::json;

ODBHTTPReply errorReply(const char* error, const char* reason) {
    return httpJSONDataResponseWithObject(json{{"error", error}, {"reason", reason}});
}

ODBHTTPReply readOnlyReply() {
    return errorReply("forbidden", "The database is read-only over HTTP.");
}

// The length of document.dump() with replaced invalid UTF-8, counted
// without making the text.
size_t dumpedLength(const json& document) {
    struct Counter final : nlohmann::detail::output_adapter_protocol<char> {
        void write_character(char) override { ++length; }
        void write_characters(const char*, std::size_t n) override { length += n; }
        size_t length = 0;
    };
    auto counter = std::make_shared<Counter>();
    nlohmann::detail::serializer<json> serializer(counter, ' ', json::error_handler_t::replace);
    serializer.dump(document, false, false, 0);
    return counter->length;
}

// Why a peer may not store this document (its "_id" and size), or nothing.
// `textBytes`, when given, is the length of the text it was parsed from;
// its written form is at most 8 times as long (a number such as 1e5 is
// written 100000.0, and nothing else grows), so the size of a document
// parsed from a text up to an eighth of the cap is not counted again.
const char* problemWithPeerDocument(const json& document, size_t textBytes = SIZE_MAX) {
    auto id = document.find(kODBIdFieldKey);
    if (id != document.end() && id->is_string()) {
        const auto& text = id->get_ref<const std::string&>();
        if (text.empty()) return "A document's \"_id\" is empty.";
        if (text.size() > ODBLocalDatabase::kMaxPeerIDBytes)
            return "A document's \"_id\" is longer than 1024 bytes.";
    }
    if (textBytes > ODBLocalDatabase::kMaxPeerDocumentBytes / 8 &&
        dumpedLength(document) > ODBLocalDatabase::kMaxPeerDocumentBytes)
        return "A document is larger than 4 MiB.";
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The elements of "docs" nest at most this deep: the body's object and
// array add two levels to the parser's 512.
constexpr int kMaxElementNesting = 510;

// Moves `at` past the value that starts there: a string, an object or array
// (matched by its brackets, strings inside skipped), or a bare word (number,
// true, false, null) up to the next blank, comma or bracket. False when the
// text ends first or the value nests deeper than kMaxElementNesting. The
// value is not checked: a span that is not valid JSON fails its parse.
bool skipValue(std::string_view text, size_t& at) {
    const size_t start = at;
    if (at < text.size() && text[at] != '{' && text[at] != '[' && text[at] != '"') {
        while (at < text.size() && !isBlank(text[at]) && text[at] != ',' && text[at] != ']' &&
               text[at] != '}')
            ++at;
        return at > start;
    }
    int depth = 0;
    bool inString = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return ++at, true;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxElementNesting) return false;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return ++at, true;
        }
    }
    return false;
}

// The spans of the elements of a body of the form {"docs":[...]} (blanks
// allowed between tokens), found without parsing them: such a body is valid
// JSON exactly when every span is a valid JSON value. Nothing for any other
// form (another member, an escaped key, a byte-order mark, an element that
// nests too deep, ...), which the parse of the whole body then answers.
std::optional<std::vector<std::string_view>> elementSpans(std::string_view body) {
    size_t at = 0;
    auto take = [&](char token) {
        while (at < body.size() && isBlank(body[at])) ++at;
        if (at >= body.size() || body[at] != token) return false;
        ++at;
        return true;
    };
    if (!take('{') || !take('"') || body.substr(at, 5) != "docs\"") return std::nullopt;
    at += 5;
    if (!take(':') || !take('[')) return std::nullopt;
    std::vector<std::string_view> spans;
    if (!take(']')) {
        do {
            while (at < body.size() && isBlank(body[at])) ++at;
            const size_t start = at;
            if (!skipValue(body, at)) return std::nullopt;
            spans.push_back(body.substr(start, at - start));
        } while (take(','));
        if (!take(']')) return std::nullopt;
    }
    if (!take('}')) return std::nullopt;
    while (at < body.size() && isBlank(body[at])) ++at;
    if (at != body.size()) return std::nullopt;
    return spans;
}

// The reply that refuses a bulk update, or nothing when it may be stored.
using Refusal = std::optional<ODBHTTPReply>;

Refusal notJSONRefusal() { return errorReply("bad_request", "The body is not a JSON object."); }

Refusal tooManyRefusal(size_t maxDocuments) {
    const std::string reason =
        "The bulk update holds more than " + std::to_string(maxDocuments) + " documents.";
    return errorReply("too_large", reason.c_str());
}

Refusal notObjectRefusal() {
    return errorReply("bad_request", "An element of \"docs\" is not a JSON object.");
}

// One document of a bulk: its canonical text, read without parsing it, or
// else its parsed form.
struct BulkElement {
    bool canonical = false;
    ODBDatabase::CanonicalDocumentText text;
    json document;
};

// The bulk's documents from a parse of the whole body.
Refusal readWholeBody(const std::string& body, size_t maxDocuments,
                      std::vector<BulkElement>& elements) {
    auto parsed = ODBDatabase::objectFromSerializedData(body);
    if (!parsed || !parsed->is_object()) return notJSONRefusal();
    auto docs = parsed->find("docs");
    if (docs == parsed->end() || !docs->is_array()) {
        return errorReply("bad_request", "The body has no \"docs\" array.");
    }
    if (docs->size() > maxDocuments) return tooManyRefusal(maxDocuments);
    elements.reserve(docs->size());
    for (auto& document : *docs) {
        if (!document.is_object()) return notObjectRefusal();
        if (const char* problem = problemWithPeerDocument(document))
            return errorReply("bad_request", problem);
        elements.emplace_back().document = std::move(document);
    }
    return std::nullopt;
}

// Why a peer may not store the document of this canonical text, or nothing:
// its length is that of its written form.
const char* problemWithPeerDocument(const ODBDatabase::CanonicalDocumentText& document) {
    if (document.documentID.empty()) return "A document's \"_id\" is empty.";
    if (document.documentID.size() > ODBLocalDatabase::kMaxPeerIDBytes)
        return "A document's \"_id\" is longer than 1024 bytes.";
    return nullptr;
}

// The same from the elements' spans, read on several threads, with the
// answer the whole parse gives: any span that is not JSON refuses the body,
// else the first element in order that is refused refuses it. A span that
// is a canonical document text (what this service's own pushes send) is
// not parsed.
Refusal readElements(const std::vector<std::string_view>& spans,
                     std::vector<BulkElement>& elements) {
    enum class Outcome : char { kStored, kNotJSON, kNotObject, kProblem };
    std::vector<Outcome> outcomes(spans.size(), Outcome::kStored);
    std::vector<const char*> problems(spans.size(), nullptr);
    elements.resize(spans.size());
    platform::parallelFor(spans.size(), 256, 3, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const std::string_view span = spans[i];
            BulkElement& element = elements[i];
            const char* problem = nullptr;
            if (span.size() <= ODBLocalDatabase::kMaxPeerDocumentBytes / 8 &&
                ODBDatabase::readCanonicalDocumentText(span, element.text)) {
                element.canonical = true;
                problem = problemWithPeerDocument(element.text);
            } else if (span.front() != '{' && span.front() != '[') {
                outcomes[i] = json::accept(span.begin(), span.end()) ? Outcome::kNotObject
                                                                     : Outcome::kNotJSON;
                continue;
            } else if (auto document = ODBDatabase::objectFromSerializedData(span); !document) {
                outcomes[i] = Outcome::kNotJSON;
                continue;
            } else if (!document->is_object()) {
                outcomes[i] = Outcome::kNotObject;
                continue;
            } else {
                problem = problemWithPeerDocument(*document, span.size());
                element.document = std::move(*document);
            }
            if (problem) {
                outcomes[i] = Outcome::kProblem;
                problems[i] = problem;
            }
        }
    });
    if (std::find(outcomes.begin(), outcomes.end(), Outcome::kNotJSON) != outcomes.end())
        return notJSONRefusal();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] == Outcome::kNotObject) return notObjectRefusal();
        if (outcomes[i] == Outcome::kProblem) return errorReply("bad_request", problems[i]);
    }
    return std::nullopt;
}

}  // namespace

const char* ODBLocalDatabase::peerDocumentProblem(const json& document) {
    return problemWithPeerDocument(document);
}

ODBDatabase::BulkLimits ODBLocalDatabase::peerBulkLimits() const {
    return {peerMaxBulkDocuments_.load(), peerMaxBodyBytes_.load()};
}

void ODBLocalDatabase::setPeerBulkLimitsForTesting(BulkLimits limits) {
    peerMaxBulkDocuments_ = limits.maxDocuments;
    peerMaxBodyBytes_ = limits.maxBodyBytes;
}

ODBHTTPReply ODBLocalDatabase::httpBulkUpdate(const std::string& body) {
    const BulkLimits caps = peerBulkLimits();
    // The server refuses larger bodies before they arrive; a smaller cap
    // set for a test is applied here.
    if (body.size() > caps.maxBodyBytes)
        return errorReply("too_large", "The bulk update is larger than the body cap.");
    std::vector<BulkElement> elements;
    // A bulk over the cap goes the whole parse's way, which tells a body
    // that is not JSON from one that holds too many documents.
    auto spans = elementSpans(body);
    Refusal refusal = spans && spans->size() <= caps.maxDocuments
                          ? readElements(*spans, elements)
                          : readWholeBody(body, caps.maxDocuments, elements);
    if (refusal) return std::move(*refusal);
    // Every version is made first, on several threads; the storing stops
    // at the first that could not be made, as the store does.
    MadeVersions made =
        makeNewVersions(elements.size(), [&](size_t i, NewVersion& version, ODBError* error) {
            BulkElement& element = elements[i];
            bool ok = element.canonical ? makeNewVersion(element.text, version, error)
                                        : makeNewVersion(element.document, version, error);
            element.document = json();
            return ok;
        });
    elements.clear();
    std::vector<NewVersion>& versions = made.versions;
    const size_t makeable = made.firstUnmade();
    // Stored a share at a time, so that reads of the store get their turn
    // between the shares.
    for (size_t start = 0; start < versions.size(); start += kPeerBulkShare) {
        const size_t end = std::min(versions.size(), start + kPeerBulkShare);
        const size_t stored = std::min(end, std::max(start, makeable));
        if (!updatePreparedVersions(std::span(versions).subspan(start, stored - start), nullptr) ||
            stored < end) {
            return errorReply("update error",
                              "The bulk update stopped at a document it could not store; "
                              "the documents after it were not stored.");
        }
    }
    if (versions.empty()) postChangeNotification();
    return httpJSONDataResponseWithObject(json{{"ok", true}});
}

ODBHTTPReply ODBLocalDatabase::httpDatabaseInfo() {
    return httpJSONDataResponseWithObject(
        json{{"db_name", name()},
             {"doc_count", static_cast<uint64_t>(documentCount())},
             {"db_id", databaseID()}});
}

ODBHTTPReply ODBLocalDatabase::httpBulkPost(std::string body, bool writable) {
    if (!writable) return readOnlyReply();
    // Parsed and stored on the server's background queue: a large bulk
    // does not hold up the requests of other connections.
    ODBHTTPReply response;
    auto self = std::static_pointer_cast<ODBLocalDatabase>(shared_from_this());
    response.later = [self, body = std::make_shared<const std::string>(std::move(body))] {
        return self->httpBulkUpdate(*body);
    };
    return response;
}

ODBHTTPReply ODBLocalDatabase::httpViewQuery(const std::string& path) {
    std::string_view text(path);
    text.remove_prefix(std::string_view("_views/").size());
    size_t question = text.find('?');
    std::string viewName(text.substr(0, question));
    std::string query(question == std::string_view::npos ? std::string_view()
                                                         : text.substr(question + 1));
    if (auto view = viewWithName(viewName)) return view->httpResponseForURI(query);
    return httpJSONDataResponseWithObject(json{{"error", "not_found"}, {"reason", "no such view"}});
}

ODBHTTPReply ODBLocalDatabase::httpPutDocument(const std::string& path, const std::string& body,
                                               bool writable) {
    if (!writable) return readOnlyReply();
    auto document = objectFromSerializedData(body);
    if (!document || !document->is_object())
        return errorReply("bad_request", "The body is not a JSON object.");
    if (!document->contains(kODBIdFieldKey)) (*document)[kODBIdFieldKey] = path;
    if (const char* problem = problemWithPeerDocument(*document))
        return errorReply("bad_request", problem);
    if (auto stored = updateDocument(*document)) return httpJSONDataResponseWithObject(*stored);
    return httpJSONDataResponseWithObject(json{{"error", "update error"}});
}

ODBHTTPReply ODBLocalDatabase::httpGetDocument(const std::string& path) {
    if (auto document = documentWithID(path)) return httpJSONDataResponseWithObject(*document);
    return httpJSONDataResponseWithObject(json{{"error", "not_found"}});
}
