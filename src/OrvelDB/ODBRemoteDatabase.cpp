#include "OrvelDB/ODBRemoteDatabase.h"

#include <algorithm>

#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "platform/HttpClient.h"
#include "platform/JsonNesting.h"

using json = nlohmann::json;

std::optional<json> ODBRemote::performJSONRequest(const std::string& method, const std::string& url,
                                                  std::string body, bool* noReply) {
    platform::HttpClientRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.connectTimeout = ODBRemoteRequestLimits::kConnectTimeout;
    request.totalTimeout = ODBRemoteRequestLimits::kTotalTimeout;
    request.maxReplyBytes = ODBRemoteRequestLimits::kMaxReplyBytes;
    auto response = platform::HttpClient::perform(request);
    // The service answers everything, errors included, with 200; any other
    // status comes from the server component (unknown method, body too
    // large) and carries no JSON.
    const bool received = response.error.empty() && response.status == 200;
    if (noReply) *noReply = !received;
    if (!received) return std::nullopt;
    if (platform::jsonMakesMoreValuesThan(response.body, ODBRemoteRequestLimits::kMaxReplyValues)) {
        QXLogWithLevel(2, "refused the reply to %s %s: more than %zu JSON values", method.c_str(),
                       url.c_str(), ODBRemoteRequestLimits::kMaxReplyValues);
        return std::nullopt;
    }
    return ODBDatabase::objectFromSerializedData(response.body);
}

namespace {

bool namesError(const json& reply) { return !reply.is_object() || reply.contains("error"); }

}  // namespace

ODBRemoteDatabase::ODBRemoteDatabase(std::string databaseURL)
    : databaseURL_(std::move(databaseURL)),
      limits_{ODBLocalDatabase::kMaxPeerBulkDocuments, ODBHTTPServer::kMaxBodyBytes} {}

std::optional<ODBDatabase::BulkLimits> ODBRemoteDatabase::bulkLimits() {
    std::lock_guard lock(mutex_);
    return limits_;
}

void ODBRemoteDatabase::setBulkLimits(BulkLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

std::shared_ptr<ODBRemoteDatabase> ODBRemoteDatabase::remoteDatabaseWithURL(
    const std::string& databaseURL) {
    return std::shared_ptr<ODBRemoteDatabase>(new ODBRemoteDatabase(databaseURL));
}

std::string ODBRemoteDatabase::databaseURL() const {
    std::lock_guard lock(mutex_);
    return databaseURL_;
}

void ODBRemoteDatabase::setDatabaseURL(std::string databaseURL) {
    std::lock_guard lock(mutex_);
    databaseURL_ = std::move(databaseURL);
}

std::string ODBRemoteDatabase::databaseID() {
    auto reply = ODBRemote::performJSONRequest("GET", databaseURL());
    if (!reply || !reply->is_object()) return {};
    auto id = reply->find("db_id");
    if (id == reply->end() || !id->is_string()) return {};
    return id->get<std::string>();
}

std::optional<json> ODBRemoteDatabase::documentWithID(const std::string& documentID) {
    auto reply = ODBRemote::performJSONRequest(
        "GET", QXString::stringByAppendingURLComponent(databaseURL(), documentID));
    if (!reply || namesError(*reply)) return std::nullopt;
    if (const char* problem = ODBLocalDatabase::peerDocumentProblem(*reply)) {
        QXLogWithLevel(2, "refused document %s of %s: %s", documentID.c_str(),
                       databaseURL().c_str(), problem);
        return std::nullopt;
    }
    return reply;
}

std::optional<json> ODBRemoteDatabase::updateDocument(const json& document, ODBError*) {
    if (!document.is_object()) return std::nullopt;
    std::string documentID;
    if (auto id = document.find(kODBIdFieldKey); id != document.end() && id->is_string()) {
        documentID = id->get<std::string>();
    } else if (id == document.end()) {
        documentID = QXString::UUID();
    } else {
        return std::nullopt;
    }
    auto body = serializedDataForObject(document);
    if (!body) return std::nullopt;
    auto reply = ODBRemote::performJSONRequest(
        "PUT", QXString::stringByAppendingURLComponent(databaseURL(), documentID), *body);
    if (!reply || namesError(*reply)) return std::nullopt;
    return reply;
}

std::optional<std::string> ODBRemoteDatabase::bulkBody(const std::vector<json>& documents) {
    const bool allStructured = std::all_of(documents.begin(), documents.end(),
                                           [](const json& d) { return d.is_structured(); });
    if (!allStructured) {
        json wrapper = json::object();
        wrapper["docs"] = json(documents);
        return serializedDataForObject(wrapper);
    }
    // The same text written document by document, without a copy of them.
    std::string body = "{\"docs\":[";
    for (size_t i = 0; i < documents.size(); ++i) {
        auto text = serializedDataForObject(documents[i]);
        if (!text) return std::nullopt;
        if (i) body += ',';
        body += *text;
    }
    body += "]}";
    return body;
}

bool ODBRemoteDatabase::postBulkBody(std::string body) {
    auto reply = ODBRemote::performJSONRequest("POST", databaseURL(), std::move(body));
    return reply && !namesError(*reply);
}

bool ODBRemoteDatabase::updateDocuments(const std::vector<json>& documents, ODBError*) {
    auto body = bulkBody(documents);
    return body && postBulkBody(std::move(*body));
}

bool ODBRemoteDatabase::updateDocumentsWithTexts(const std::vector<std::string>& texts, ODBError*) {
    size_t length = 11 + texts.size();
    for (const auto& text : texts) length += text.size();
    std::string body;
    body.reserve(length);
    body += "{\"docs\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) body += ',';
        body += texts[i];
    }
    body += "]}";
    return postBulkBody(std::move(body));
}

std::optional<ODBViewResult> ODBRemoteDatabase::resultForView(
    const std::string& viewName, const std::optional<std::string>& startKey,
    const std::optional<std::string>& endKey, bool reduce) {
    return resultForView(viewName, startKey, endKey, reduce, 0, 0, false);
}

std::optional<ODBViewResult> ODBRemoteDatabase::resultForView(
    const std::string& viewName, const std::optional<std::string>& startKey,
    const std::optional<std::string>& endKey, bool reduce, int offset, int limit, bool countOnly) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (startKey) parameters.emplace_back("startkey", *startKey);
    if (endKey) parameters.emplace_back("endkey", *endKey);
    if (reduce) parameters.emplace_back("group", "true");
    if (offset != 0) parameters.emplace_back("offset", std::to_string(offset));
    if (limit != 0) parameters.emplace_back("inLimit", std::to_string(limit));
    if (countOnly) parameters.emplace_back("countOnly", "true");
    const std::string base = QXString::stringByAppendingURLComponent(
        QXString::stringByAppendingURLComponent(databaseURL(), "_views"), viewName);
    auto reply = ODBRemote::performJSONRequest(
        "GET", QXString::stringByAppendingURLParametersFromDictionary(base, parameters));
    if (!reply) return std::nullopt;
    ODBViewResult rows;
    if (!reply->is_object()) return rows;
    auto list = reply->find("rows");
    if (list == reply->end() || !list->is_array()) return rows;
    if (const size_t cap = bulkLimits()->maxDocuments; list->size() > cap) {
        QXLogWithLevel(2, "refused the view %s of %s: %zu rows, more than %zu", viewName.c_str(),
                       databaseURL().c_str(), list->size(), cap);
        return std::nullopt;
    }
    rows.reserve(list->size());
    for (const auto& element : *list) {
        if (auto row = ODBEmittedValue::emittedValueWithDictionary(element))
            rows.push_back(std::move(*row));
    }
    return rows;
}
