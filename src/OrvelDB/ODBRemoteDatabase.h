// A database of another instance's database service, used like a local one.
//
// Every operation is one synchronous HTTP request (platform::HttpClient,
// with connect and total time-outs and the caps of its kind of reply) whose
// reply is parsed on the spot; the object keeps no connection and no cache.
// The requests to all peers share one reply budget, so that many peers
// answering at once cannot together take more memory than it. Blocking:
// call it from a global queue, never from the main queue. Any thread.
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
#include "platform/MemoryBudget.h"

// The caps of one kind of reply: its bytes, and the values its parse may
// make (the bytes do not bound the tree: "[{},{},...]" makes an object of
// every three bytes).
struct ODBRemoteReplyCaps {
    size_t maxBytes;
    size_t maxValues;

    // The most memory a reply of these caps may take while it is read and
    // used: its body (read into a buffer of at most its cap), and its tree,
    // whose strings hold at most the body's bytes and whose values take at
    // most kTreeBytesPerValue each besides (measured: 120 bytes for an
    // object member holding an empty object, the largest).
    static constexpr size_t kTreeBytesPerValue = 128;
    constexpr size_t memory() const { return 2 * maxBytes + kTreeBytesPerValue * maxValues; }
};

// The limits of every request of the remote client.
struct ODBRemoteRequestLimits {
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    // A bulk update of a whole library travels in one request.
    static constexpr std::chrono::milliseconds kTotalTimeout{300000};
    // View replies, the largest asked for: as many rows as a bulk may hold
    // documents (eight values a row) stay below.
    static constexpr size_t kMaxReplyBytes = 128u << 20;
    static constexpr size_t kMaxReplyValues = 2'000'000;
    static constexpr ODBRemoteReplyCaps kViewReply{kMaxReplyBytes, kMaxReplyValues};
    // A document read, or stored by a PUT: the document cap a peer is held
    // to (ODBLocalDatabase::kMaxPeerDocumentBytes) and room for the reply's
    // blanks; a song makes a few dozen values.
    static constexpr ODBRemoteReplyCaps kDocumentReply{(4u << 20) + (64u << 10), 200'000};
    // What needs little: database information, the result of a bulk update
    // or of a database command, the list of database names.
    static constexpr ODBRemoteReplyCaps kSmallReply{64u << 10, 1024};
    // A database identifier is a UUID; one longer than this is refused (it
    // is kept per peer and per checkpoint).
    static constexpr size_t kMaxDatabaseIDBytes = 1024;

    // What the replies under way to all peers together may take: one view
    // reply at its caps, and beside it a few documents and small replies.
    // A request holds what its reply is using as it arrives (the buffer of
    // its body), and, once it is whole, what its tree will take (counted on
    // the body); a share that does not fit waits kReplyBudgetWait at most
    // and the request then fails. Replies larger than kSmallReplyShareBytes
    // share the room of one view reply at its caps; the rest is kept for
    // the small ones (a song, the information of a database, the result of
    // a bulk), so that large replies held by slow peers never leave them
    // without room: far more than the peers' workers can hold at once.
    static constexpr size_t kReplyBudgetBytes = kViewReply.memory() + 4 * kDocumentReply.memory();
    static constexpr size_t kSmallReplyShareBytes = 1u << 20;
    static constexpr size_t kSmallReplyMemory = kReplyBudgetBytes - kViewReply.memory();
    static constexpr std::chrono::milliseconds kReplyBudgetWait{30000};
    // A reply ends when, over kStallTime on end, less than
    // kMinBytesPerSecond arrive (sent bytes count too): a stalled or
    // silent peer holds a thread that long, not for the total time-out. A
    // peer answers a bulk after storing it: long enough for that.
    static constexpr size_t kMinBytesPerSecond = 1024;
    static constexpr std::chrono::seconds kStallTime{60};
    // After a reply of at least this many bytes is freed, the freed memory
    // goes back to the system.
    static constexpr size_t kReturnMemoryAfterBytes = 1u << 20;
};

namespace ODBRemote {

// The parsed JSON reply of one request (an object or an array), or nothing.
// It holds its share of the reply budget until it is destroyed.
class Reply {
  public:
    Reply(platform::MemoryBudget::Share share, std::optional<nlohmann::json> tree,
          bool returnMemory);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    ~Reply();

    explicit operator bool() const { return tree_.has_value(); }
    nlohmann::json& operator*() { return *tree_; }
    nlohmann::json* operator->() { return &*tree_; }

  private:
    platform::MemoryBudget::Share share_;  // given back last
    std::optional<nlohmann::json> tree_;
    bool returnMemory_;
};

// The budget of ODBRemoteRequestLimits::kReplyBudgetBytes that every
// request of the remote client holds its share of.
platform::MemoryBudget& replyBudget();

// How long a request waits at most for room on the reply budget, and when
// a slow reply ends; ODBRemoteRequestLimits' by default. Tests shorten
// them. Any thread.
struct RequestTimes {
    std::chrono::milliseconds budgetWait = ODBRemoteRequestLimits::kReplyBudgetWait;
    size_t minBytesPerSecond = ODBRemoteRequestLimits::kMinBytesPerSecond;
    std::chrono::seconds stallTime = ODBRemoteRequestLimits::kStallTime;
};
RequestTimes requestTimes();
void setRequestTimes(RequestTimes times);

// One request whose reply is held to `caps`: nothing when no reply came, or
// it is over the caps or not JSON. *noReply (optional) is set to whether no
// status-200 reply came at all (refused, unreachable, timed out, too large,
// another status), as opposed to a reply that is not JSON or makes too many
// values, or found no room on the reply budget.
Reply performJSONRequest(const std::string& method, const std::string& url, std::string body,
                         ODBRemoteReplyCaps caps, bool* noReply = nullptr);

}  // namespace ODBRemote

class ODBRemoteDatabase final : public ODBDatabase {
  public:
    // databaseURL: the context URL joined with the database name.
    static std::shared_ptr<ODBRemoteDatabase> remoteDatabaseWithURL(const std::string& databaseURL);

    std::string databaseURL() const;
    void setDatabaseURL(std::string databaseURL);

    // The service's "db_id"; empty when no reply came, it holds none, or
    // one longer than ODBRemoteRequestLimits::kMaxDatabaseIDBytes.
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
