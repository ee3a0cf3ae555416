// The database service's answers for one database (ODBHTTPRoutes picks
// which).
#include <algorithm>
#include <string_view>

#include "OrvelDB/ODBHTTPReply.h"
#include "OrvelDB/ODBLocalDatabase.h"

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
const char* problemWithPeerDocument(const json& document) {
    auto id = document.find(kODBIdFieldKey);
    if (id != document.end() && id->is_string()) {
        const auto& text = id->get_ref<const std::string&>();
        if (text.empty()) return "A document's \"_id\" is empty.";
        if (text.size() > ODBLocalDatabase::kMaxPeerIDBytes)
            return "A document's \"_id\" is longer than 1024 bytes.";
    }
    if (dumpedLength(document) > ODBLocalDatabase::kMaxPeerDocumentBytes)
        return "A document is larger than 4 MiB.";
    return nullptr;
}

}  // namespace

ODBHTTPReply ODBLocalDatabase::httpBulkUpdate(const std::string& body) {
    auto parsed = objectFromSerializedData(body);
    if (!parsed || !parsed->is_object())
        return errorReply("bad_request", "The body is not a JSON object.");
    auto docs = parsed->find("docs");
    if (docs == parsed->end() || !docs->is_array()) {
        return errorReply("bad_request", "The body has no \"docs\" array.");
    }
    if (docs->size() > kMaxPeerBulkDocuments)
        return errorReply("too_large", "The bulk update holds more than 200000 documents.");
    std::vector<json> documents;
    documents.reserve(docs->size());
    for (auto& document : *docs) {
        if (!document.is_object()) {
            return errorReply("bad_request", "An element of \"docs\" is not a JSON object.");
        }
        if (const char* problem = problemWithPeerDocument(document))
            return errorReply("bad_request", problem);
        documents.push_back(std::move(document));
    }
    parsed.reset();
    // Stored a share at a time, so that reads of the store get their turn
    // between the shares.
    for (size_t start = 0; start < documents.size(); start += kPeerBulkShare) {
        size_t end = std::min(documents.size(), start + kPeerBulkShare);
        std::vector<json> share(std::make_move_iterator(documents.begin() + start),
                                std::make_move_iterator(documents.begin() + end));
        if (!updateDocuments(share)) {
            return errorReply("update error",
                              "The bulk update stopped at a document it could not store; "
                              "the documents after it were not stored.");
        }
    }
    if (documents.empty()) postChangeNotification();
    return httpJSONDataResponseWithObject(json{{"ok", true}});
}

ODBHTTPReply ODBLocalDatabase::httpDatabaseInfo() {
    return httpJSONDataResponseWithObject(
        json{{"db_name", name()},
             {"doc_count", static_cast<uint64_t>(documentCount())},
             {"db_id", databaseID()}});
}

ODBHTTPReply ODBLocalDatabase::httpBulkPost(const std::string& body, bool writable) {
    if (!writable) return readOnlyReply();
    // Parsed and stored on the server's background queue: a large bulk
    // does not hold up the requests of other connections.
    ODBHTTPReply response;
    auto self = std::static_pointer_cast<ODBLocalDatabase>(shared_from_this());
    response.later = [self, body = std::make_shared<const std::string>(body)] {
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
