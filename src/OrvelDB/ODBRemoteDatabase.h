// A database of another instance's database service, used like a local one.
//
// Every operation is one synchronous HTTP request (platform::HttpClient,
// with connect and total time-outs and a reply cap) whose reply is parsed
// on the spot; the object keeps no connection and no cache. Blocking: call
// it from a global queue, never from the main queue. Any thread.
// deleteDocument, deleteDocuments and documentCount are not offered over
// the protocol and keep the base's "generic stub called".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelDB/ODBDatabase.h"

// The limits of every request of the remote client.
struct ODBRemoteRequestLimits {
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    // A bulk update of a whole library travels in one request.
    static constexpr std::chrono::milliseconds kTotalTimeout{300000};
    static constexpr size_t kMaxReplyBytes = 128u << 20;
    // The bytes do not bound the tree a reply makes: "[{},{},...]" makes
    // an object of every three bytes, tens of gigabytes of tree for a
    // capped reply. A reply that may make more values is refused as not
    // JSON. The largest reply asked for, a view of as many rows as a bulk
    // may hold documents (eight values a row), stays below.
    static constexpr size_t kMaxReplyValues = 2'000'000;
};

namespace ODBRemote {

// The parsed JSON reply of one request (an object or an array), or nothing
// (also for a reply that would make more than kMaxReplyValues values).
// *noReply (optional) is set to whether no status-200 reply came at all
// (refused, unreachable, timed out, too large, another status), as opposed
// to a reply that is not JSON.
std::optional<nlohmann::json> performJSONRequest(const std::string& method, const std::string& url,
                                                 std::string body = {}, bool* noReply = nullptr);

}  // namespace ODBRemote

class ODBRemoteDatabase final : public ODBDatabase {
  public:
    // databaseURL: the context URL joined with the database name.
    static std::shared_ptr<ODBRemoteDatabase> remoteDatabaseWithURL(const std::string& databaseURL);

    std::string databaseURL() const;
    void setDatabaseURL(std::string databaseURL);

    // The service's "db_id"; empty when no reply came or it holds none.
    std::string databaseID() override;
    // The caps of the peer's service: by default those this program's
    // service applies (ODBLocalDatabase::kMaxPeerBulkDocuments documents,
    // ODBHTTPServer::kMaxBodyBytes of body). What is read from the peer is
    // held to them too: a view reply of more rows, or a document that the
    // service would refuse to store, is refused.
    std::optional<BulkLimits> bulkLimits() override;
    void setBulkLimits(BulkLimits limits);
    // Nothing when no reply came, the reply names an error, or the document
    // is one the peer could not have been sent (an empty or over-long "_id",
    // over the document size cap).
    std::optional<nlohmann::json> documentWithID(const std::string& documentID) override;
    // PUT of the document (unchanged) under its "_id", or under a new UUID
    // in the URL when it has none. The stored document, or nothing when no
    // reply came or the reply names an error; *error is not set.
    std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                 ODBError* error = nullptr) override;
    // One POST of {"docs": [...]}. True only when a JSON reply came that
    // names no error (the service stored them all); *error is not set.
    bool updateDocuments(const std::vector<nlohmann::json>& documents,
                         ODBError* error = nullptr) override;
    // The same POST with the texts written between the brackets as they
    // stand (the body updateDocuments sends for the parsed documents).
    bool updateDocumentsWithTexts(const std::vector<std::string>& texts,
                                  ODBError* error = nullptr) override;
    // GET <url>/_views/<view>?startkey=..&endkey=..&group=true. The rows in
    // reply order; empty when the reply has no "rows" (no such view);
    // nothing when no reply came or it holds more rows than
    // bulkLimits().maxDocuments.
    std::optional<ODBViewResult> resultForView(const std::string& viewName,
                                               const std::optional<std::string>& startKey,
                                               const std::optional<std::string>& endKey,
                                               bool reduce) override;
    using ODBDatabase::resultForView;
    // The same with "offset", "inLimit" (when not 0) and "countOnly" (when
    // set), which the service does not read.
    std::optional<ODBViewResult> resultForView(const std::string& viewName,
                                               const std::optional<std::string>& startKey,
                                               const std::optional<std::string>& endKey,
                                               bool reduce, int offset, int limit, bool countOnly);

  private:
    explicit ODBRemoteDatabase(std::string databaseURL);

    // The canonical text of {"docs": documents}; nothing when it has none.
    static std::optional<std::string> bulkBody(const std::vector<nlohmann::json>& documents);
    // POSTs a bulk body; true when a JSON reply came that names no error.
    bool postBulkBody(std::string body);

    mutable std::mutex mutex_;
    std::string databaseURL_;  // guarded by mutex_
    BulkLimits limits_;        // guarded by mutex_
};
