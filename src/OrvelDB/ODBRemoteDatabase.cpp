/*
 * Carries out database operations as HTTP requests and keeps the memory their replies take within
 * one shared budget. The database methods build a URL and perhaps a body, pass them to
 * performJSONRequest with the caps for that kind of reply, and then check the JSON for an error or
 * an unexpected shape. The Reply they get back owns both the parsed tree and its share of the
 * budget, so what a caller needs is moved out before the Reply goes. The URL and bulk limits are
 * copied under the object's mutex, which is not held during a request; the request times have a
 * mutex of their own.
 */
#include "OrvelDB/ODBRemoteDatabase.h"

#include <algorithm>
#include <utility>

#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "platform/HttpClient.h"
#include "platform/JsonNesting.h"

using json = nlohmann::json;

// Were the reply cap no larger than the document cap, a document of the permitted size could be
// cut off as too large a reply before peerDocumentProblem ever judged it.
static_assert(ODBRemoteRequestLimits::kDocumentReply.maxBytes >
              ODBLocalDatabase::kMaxPeerDocumentBytes);

ODBRemote::Reply::Reply(platform::MemoryBudget::Share share, std::optional<json> tree,
                        bool returnMemory)
    : share_(std::move(share)), tree_(std::move(tree)), returnMemory_(returnMemory) {}

// The flag is cleared in the source, so that of a chain of moved replies only the last one returns
// memory to the system.
ODBRemote::Reply::Reply(Reply&& other) noexcept
    : share_(std::move(other.share_)),
      tree_(std::move(other.tree_)),
      returnMemory_(std::exchange(other.returnMemory_, false)) {}

namespace {

// Set on a thread that freed a large reply: what its caller took out of it
// (a view's rows) is gone by the thread's next request, and that memory
// goes back then.
thread_local bool returnMemoryBeforeNextRequest = false;

}  // namespace

ODBRemote::Reply::~Reply() {
    // The tree has to go before the memory is returned, or its blocks would still be in use. The
    // share, a member, is released after this body, when the tree no longer takes the room it
    // stands for.
    tree_.reset();
    if (returnMemory_) {
        platform::returnFreeMemoryToSystem();
        returnMemoryBeforeNextRequest = true;
    }
}

platform::MemoryBudget& ODBRemote::replyBudget() {
    // Before the first reply, so that the memory of large replies can go
    // back from whichever thread read them.
    static const bool returnable = (platform::keepFreeMemoryReturnable(), true);
    // Function statics are initialized in order and once, even with several threads calling, so
    // the memory setting above is in place before the budget exists.
    static platform::MemoryBudget budget(ODBRemoteRequestLimits::kReplyBudgetBytes,
                                         ODBRemoteRequestLimits::kSmallReplyMemory,
                                         ODBRemoteRequestLimits::kSmallReplyShareBytes);
    (void)returnable;
    return budget;
}

namespace {

std::mutex requestTimesMutex;
ODBRemote::RequestTimes currentRequestTimes;  // guarded by requestTimesMutex

}  // namespace

ODBRemote::RequestTimes ODBRemote::requestTimes() {
    std::lock_guard lock(requestTimesMutex);
    return currentRequestTimes;
}

void ODBRemote::setRequestTimes(RequestTimes times) {
    std::lock_guard lock(requestTimesMutex);
    currentRequestTimes = times;
}

ODBRemote::Reply ODBRemote::performJSONRequest(const std::string& method, const std::string& url,
                                               std::string body, ODBRemoteReplyCaps caps,
                                               bool* noReply) {
    // The exchange clears the flag, so one large reply leads to at most one extra return of memory
    // on this thread.
    if (std::exchange(returnMemoryBeforeNextRequest, false)) platform::returnFreeMemoryToSystem();
    // One copy serves the whole request; setRequestTimes affects only the requests that start
    // later. roomBy works out a new deadline at each call, so every wait for room gets the full
    // budgetWait.
    const RequestTimes times = requestTimes();
    auto roomBy = [&times] { return std::chrono::steady_clock::now() + times.budgetWait; };
    // Holds what the reply is using, as it arrives: a slow or silent peer
    // holds what it sent, not what it might send.
    auto share = replyBudget().emptyShare();
    bool noRoom = false;
    std::string replyBody;
    platform::HttpClientRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.connectTimeout = ODBRemoteRequestLimits::kConnectTimeout;
    request.totalTimeout = ODBRemoteRequestLimits::kTotalTimeout;
    request.lowSpeedBytesPerSecond = times.minBytesPerSecond;
    request.lowSpeedTime = times.stallTime;
    request.maxReplyBytes = caps.maxBytes;
    // The buffer grows by doubling but never past the cap; the share grows
    // with it first.
    request.bodyReceiver = [&](const char* data, size_t size) {
        // With a cap of 65536 bytes, a full buffer of 20000 that receives 1000 more grows to
        // 40000, and the next time to 65536 rather than 80000. The share is enlarged before the
        // reserve, so memory is not taken until the budget has granted it; returning false refuses
        // the chunk.
        if (replyBody.size() + size > replyBody.capacity()) {
            const size_t capacity = std::min(
                caps.maxBytes, std::max(2 * replyBody.capacity(), replyBody.size() + size));
            if (!share.resize(capacity, roomBy())) {
                noRoom = true;
                return false;
            }
            replyBody.reserve(capacity);
        }
        replyBody.append(data, size);
        return true;
    };
    auto response = platform::HttpClient::perform(request);
    // Read here because the buffer is swapped away further down and its capacity is then lost.
    const bool returnMemory =
        replyBody.capacity() >= ODBRemoteRequestLimits::kReturnMemoryAfterBytes;
    // The service answers everything, errors included, with 200; any other
    // status comes from the server component (unknown method, body too
    // large) and carries no JSON.
    bool received = response.error.empty() && response.status == 200;
    // The tree stays empty on each path but the last. Values are counted on the text before any
    // parsing, so a reply with too many of them never gets a tree built, and the count then serves
    // to size the share.
    std::optional<json> tree;
    if (!received) {
        if (response.error == "reply too large")
            QXLogWithLevel(2, "refused the reply to %s %s: more than %zu bytes", method.c_str(),
                           url.c_str(), caps.maxBytes);
    } else if (const size_t values = platform::jsonValuesUpTo(replyBody, caps.maxValues);
               values > caps.maxValues) {
        QXLogWithLevel(2, "refused the reply to %s %s: more than %zu JSON values", method.c_str(),
                       url.c_str(), caps.maxValues);
    } else {
        // The tree's strings hold at most the body's bytes, and each value
        // takes at most kTreeBytesPerValue besides.
        const size_t treeBytes = replyBody.size() + ODBRemoteReplyCaps::kTreeBytesPerValue * values;
        // Body and tree exist side by side during the parse, so the share must cover both. A body
        // of 1000 bytes in a buffer of 1024 with 10 values needs 1000 + 128 * 10 = 2280 for the
        // tree, 3304 in all, and drops to 2280 once the body is freed.
        if (share.resize(replyBody.capacity() + treeBytes, roomBy())) {
            tree = ODBDatabase::objectFromSerializedData(replyBody);
            // Swapping with a temporary frees the buffer, where clear() could keep its capacity.
            // Only then may the share shrink to the tree alone; a smaller share needs no time to
            // wait.
            std::string().swap(replyBody);
            share.resize(treeBytes, {});
        } else {
            noRoom = true;
            received = false;
        }
    }
    if (noRoom)
        QXLogWithLevel(1, "no room for the reply to %s %s in the reply budget", method.c_str(),
                       url.c_str());
    // Lack of room for the tree counts as no reply here, while text that is not JSON or has too
    // many values leaves *noReply false, although the returned Reply is empty in those cases too.
    if (noReply) *noReply = !received;
    std::string().swap(replyBody);
    return Reply(std::move(share), std::move(tree), returnMemory);
}

namespace {

// An array counts as an error as well, since the callers expect an object; an "error" member
// counts whatever its value, null included.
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
    auto reply = ODBRemote::performJSONRequest("GET", databaseURL(), {},
                                               ODBRemoteRequestLimits::kSmallReply);
    if (!reply || !reply->is_object()) return {};
    auto id = reply->find("db_id");
    if (id == reply->end() || !id->is_string()) return {};
    // A reference into the reply's tree, so the length is checked without a copy and the text can
    // be moved out at the end.
    auto& text = id->get_ref<std::string&>();
    if (text.size() > ODBRemoteRequestLimits::kMaxDatabaseIDBytes) {
        QXLogWithLevel(2, "refused the database identifier of %s: longer than %zu bytes",
                       databaseURL().c_str(), ODBRemoteRequestLimits::kMaxDatabaseIDBytes);
        return {};
    }
    return std::move(text);
}

std::optional<json> ODBRemoteDatabase::documentWithID(const std::string& documentID) {
    auto reply = ODBRemote::performJSONRequest(
        "GET", QXString::stringByAppendingURLComponent(databaseURL(), documentID), {},
        ODBRemoteRequestLimits::kDocumentReply);
    if (!reply || namesError(*reply)) return std::nullopt;
    // A null problem means that the document is acceptable. The check follows namesError, so it is
    // given an object only.
    if (const char* problem = ODBLocalDatabase::peerDocumentProblem(*reply)) {
        QXLogWithLevel(2, "refused document %s of %s: %s", documentID.c_str(),
                       databaseURL().c_str(), problem);
        return std::nullopt;
    }
    return std::move(*reply);
}

std::optional<json> ODBRemoteDatabase::updateDocument(const json& document, ODBError*) {
    if (!document.is_object()) return std::nullopt;
    std::string documentID;
    if (auto id = document.find(kODBIdFieldKey); id != document.end() && id->is_string()) {
        documentID = id->get<std::string>();
    } else if (id == document.end()) {
        // The new identifier appears in the URL alone; the body is still the document without an
        // "_id". An "_id" that is not a string ends the call before any request is sent.
        documentID = QXString::UUID();
    } else {
        return std::nullopt;
    }
    auto body = serializedDataForObject(document);
    if (!body) return std::nullopt;
    auto reply = ODBRemote::performJSONRequest(
        "PUT", QXString::stringByAppendingURLComponent(databaseURL(), documentID), *body,
        ODBRemoteRequestLimits::kDocumentReply);
    if (!reply || namesError(*reply)) return std::nullopt;
    return std::move(*reply);
}

std::optional<std::string> ODBRemoteDatabase::bulkBody(const std::vector<json>& documents) {
    const bool allStructured = std::all_of(documents.begin(), documents.end(),
                                           [](const json& d) { return d.is_structured(); });
    // A bare string or number in the list sends everything through a wrapper object, so that
    // serializedDataForObject is not handed such a value by itself. An empty list takes the other
    // path and gives {"docs":[]}.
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
    auto reply = ODBRemote::performJSONRequest("POST", databaseURL(), std::move(body),
                                               ODBRemoteRequestLimits::kSmallReply);
    return reply && !namesError(*reply);
}

bool ODBRemoteDatabase::updateDocuments(const std::vector<json>& documents, ODBError*) {
    auto body = bulkBody(documents);
    return body && postBulkBody(std::move(*body));
}

bool ODBRemoteDatabase::updateDocumentsWithTexts(const std::vector<std::string>& texts, ODBError*) {
    // The 11 are the nine characters of {"docs":[ and the two of ]}; one more per text covers the
    // commas. Two texts of 10 and 20 bytes reserve 43 and use 42, so the body is built without
    // growing.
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
    // Unset bounds, false flags and zero numbers add no parameter, so the four-argument form,
    // which passes 0, 0 and false, sends at most startkey, endkey and group. A bound that is set
    // but empty is still added.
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
        "GET", QXString::stringByAppendingURLParametersFromDictionary(base, parameters), {},
        ODBRemoteRequestLimits::kViewReply);
    if (!reply) return std::nullopt;
    ODBViewResult rows;
    if (!reply->is_object()) return rows;
    auto list = reply->find("rows");
    if (list == reply->end() || !list->is_array()) return rows;
    // bulkLimits() has a value in this class, so it can be dereferenced directly. The row count is
    // checked before the reserve, and exactly as many rows as the cap are still accepted.
    if (const size_t cap = bulkLimits()->maxDocuments; list->size() > cap) {
        QXLogWithLevel(2, "refused the view %s of %s: %zu rows, more than %zu", viewName.c_str(),
                       databaseURL().c_str(), list->size(), cap);
        return std::nullopt;
    }
    rows.reserve(list->size());
    // Moved out of the reply: the rows take over its keys and values.
    for (auto& element : *list) {
        // An element that yields no row is skipped, so the result can be shorter than the reply's
        // list.
        if (auto row = ODBEmittedValue::emittedValueWithDictionary(std::move(element)))
            rows.push_back(std::move(*row));
    }
    return rows;
}
