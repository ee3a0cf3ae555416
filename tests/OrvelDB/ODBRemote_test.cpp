// The remote context and database against the real service, against a
// recording stand-in server (request lines and bodies), and without any.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/ODBRemoteDatabase.h"
#include "platform/HttpServer.h"

using nlohmann::json;

namespace {

std::string baseURL(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Answers every request with a fixed body and records what came.
class RecordingServer {
  public:
    explicit RecordingServer(std::string replyBody)
        : server_({}, [this, replyBody](const platform::HttpRequest& request) {
              // The server may call this from a thread of its own while the test reads the list,
              // so both sides take the lock.
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              return platform::HttpResponse::text(200, replyBody);
          }) {
        if (!server_.start()) throw std::runtime_error("cannot start the recording server");
    }
    uint16_t port() const { return server_.port(); }
    std::vector<platform::HttpRequest> requests() {
        // Returns a copy made under the lock, which the test can go through while the server is
        // still running.
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // The server is declared last on purpose: its handler uses the mutex and the list, so they
    // must exist before it starts and outlive it when the members are destroyed.
    std::mutex mutex_;
    std::vector<platform::HttpRequest> requests_;
    platform::HttpServer server_;
};

// Runs the real service inside the test process and talks to it over the loopback interface. The
// test can look at the same database from both ends, directly through merge_ and over HTTP through
// remote_.
class ODBRemote : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.insertDatabaseWithName("wavenest-merge"));
        // Only the database named here takes writes over HTTP; the others are read-only there, as
        // the "wavenest-local" checks show.
        service_.setHTTPWritableDatabaseName("wavenest-merge");
        merge_ = service_.localDatabaseWithName("wavenest-merge");
        // Port 0 lets the system choose a free one, so the URL can be built only after the start,
        // from serverPort().
        ASSERT_TRUE(service_.startServerAtPort(0, "", ""));
        remote_ = ODBRemoteContext::remoteContextWithURLString(baseURL(service_.serverPort()));
    }

    ODBInMemoryContext service_;
    std::shared_ptr<ODBLocalDatabase> merge_;
    std::shared_ptr<ODBRemoteContext> remote_;
};

TEST_F(ODBRemote, DatabaseOperationsAgainstTheService) {
    auto db =
        std::dynamic_pointer_cast<ODBRemoteDatabase>(remote_->databaseWithName("wavenest-merge"));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->databaseURL(), baseURL(service_.serverPort()) + "/wavenest-merge");
    EXPECT_EQ(db->databaseID(), merge_->databaseID());
    // An unknown name still gives a database object, since making one does not prove that the
    // service has it. Its identifier is then empty.
    EXPECT_EQ(remote_->databaseWithName("nosuch")->databaseID(), "");

    // A document without "_id" travels under a new identifier in the URL.
    auto stored = db->updateDocument(json{{"title", "t"}});
    ASSERT_TRUE(stored);
    const std::string id = stored->at("_id");
    // The length of a UUID as text: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    // The document returned by the write, the one in the service and the one read back over HTTP
    // must all be the same, "_rev" included.
    EXPECT_EQ(merge_->documentWithID(id), stored);
    EXPECT_EQ(db->documentWithID(id), stored);
    EXPECT_FALSE(db->documentWithID("nosuch"));
    // A stale revision: the reply names an error.
    EXPECT_FALSE(db->updateDocument(json{{"_id", id}, {"title", "u"}}));

    // (The UUID above is hexadecimal, so it sorts outside x..y.)
    EXPECT_TRUE(db->updateDocuments({json{{"_id", "x"}}, json{{"_id", "y"}}}));
    // A bulk without documents counts as stored, as long as the service answers.
    EXPECT_TRUE(db->updateDocuments({}));
    EXPECT_FALSE(db->updateDocuments({json{{"_id", "x"}}}));  // conflict

    auto rows = db->resultForView(kODBAllDocsViewName, std::string("x"), std::string("y"), false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].key(), "x");
    // An "_all_docs" row has the identifier as its key and an object with just the current "_rev"
    // as its value.
    EXPECT_EQ((*rows)[1].value(), (json{{"_rev", merge_->documentWithID("y")->at("_rev")}}));
    auto reduced = db->resultForView(kODBAllDocsViewName, true);
    ASSERT_TRUE(reduced);
    // The document with the generated identifier, "x" and "y": asking for a reduced result does
    // not shrink "_all_docs".
    EXPECT_EQ(reduced->size(), 3u);
    auto none = db->resultForView("nosuch", false);
    // An unknown view gives an empty result here, while a missing reply or one that cannot be read
    // gives none.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Read-only databases refuse writes over the wire.
    ASSERT_TRUE(service_.insertDatabaseWithName("wavenest-local"));
    EXPECT_FALSE(
        remote_->databaseWithName("wavenest-local")->updateDocuments({json{{"_id", "x"}}}));
    EXPECT_FALSE(remote_->databaseWithName("wavenest-local")->updateDocument(json{{"_id", "x"}}));
    // Counted in the service itself, so neither the bulk nor the single write can have left
    // anything behind.
    EXPECT_EQ(service_.localDatabaseWithName("wavenest-local")->documentCount(), 0u);

    // Not offered over the protocol.
    EXPECT_THROW(db->documentCount(), std::logic_error);
    EXPECT_THROW(db->deleteDocument(json{{"_id", "x"}}), std::logic_error);
}

TEST_F(ODBRemote, ContextOperations) {
    auto names = remote_->databaseNames();
    EXPECT_EQ(names, (std::vector<std::string>{"wavenest-merge"}));
    // A marker that must survive the calls below: the error is filled in when no reply came, not
    // when the service answered with a refusal.
    ODBError error{"untouched", 0};
    // Exists: file_exists; missing: creation is refused by the service.
    EXPECT_FALSE(remote_->insertDatabaseWithName("wavenest-merge", &error));
    EXPECT_FALSE(remote_->insertDatabaseWithName("new", &error));
    EXPECT_FALSE(remote_->dropDatabaseWithName("wavenest-merge", &error));
    EXPECT_EQ(error.domain, "untouched");  // replies came
    // Neither refused command changed anything: no "new" was made, and the existing database was
    // not dropped.
    EXPECT_EQ(service_.databaseNames(), (std::vector<std::string>{"wavenest-merge"}));
    EXPECT_THROW(ODBRemoteContext(""), std::logic_error);
}

TEST(ODBRemoteRequests, RequestLinesAndBodies) {
    // One body serves all the requests of this test: the "rows" answer the views and "ok" the
    // writes.
    RecordingServer server(R"({"ok":true,"rows":[{"key":"A","value":1}]})");
    auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(server.port()));
    auto db =
        std::dynamic_pointer_cast<ODBRemoteDatabase>(context->databaseWithName("wavenest-merge"));
    ASSERT_TRUE(db);

    auto rows = db->resultForView(kODBAllDocsViewName, std::string("A"), std::string("B"), false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].key(), "A");
    // A missing start key is left out of the query altogether, and the reduce flag travels as
    // "group=true".
    db->resultForView("v", std::nullopt, std::string("B"), true);
    db->resultForView("v", std::nullopt, std::nullopt, false, 5, 10, true);
    EXPECT_TRUE(db->updateDocuments({}));
    // "b" is given before "a" on purpose. The JSON object keeps its members sorted by name, so the
    // body expected below has "a" first.
    db->updateDocument(json{{"_id", "doc1"}, {"b", 1}, {"a", "x"}});
    // Only the exact reply {"ok": true} counts for the context commands.
    EXPECT_FALSE(context->insertDatabaseWithName("made"));
    RecordingServer okServer(R"({"ok":true})");
    auto okContext = ODBRemoteContext::remoteContextWithURLString(baseURL(okServer.port()));
    EXPECT_TRUE(okContext->insertDatabaseWithName("made"));
    EXPECT_TRUE(okContext->dropDatabaseWithName("made"));
    auto okRequests = okServer.requests();
    ASSERT_EQ(okRequests.size(), 2u);
    EXPECT_EQ(okRequests[0].method + " " + okRequests[0].target, "PUT /made");
    EXPECT_EQ(okRequests[1].method + " " + okRequests[1].target, "DELETE /made");

    auto requests = server.requests();
    // Three views, one bulk, one document and one insertion make six. Creating the context and the
    // database objects sends nothing.
    ASSERT_EQ(requests.size(), 6u);
    auto line = [&](size_t i) { return requests[i].method + " " + requests[i].target; };
    EXPECT_EQ(line(0), "GET /wavenest-merge/_views/_all_docs?startkey=A&endkey=B");
    EXPECT_EQ(line(1), "GET /wavenest-merge/_views/v?endkey=B&group=true");
    EXPECT_EQ(line(2), "GET /wavenest-merge/_views/v?offset=5&inLimit=10&countOnly=true");
    EXPECT_EQ(line(3), "POST /wavenest-merge");
    // Even an empty bulk goes out as a request, so its success depends on the service's answer.
    EXPECT_EQ(requests[3].body, R"({"docs":[]})");
    EXPECT_EQ(line(4), "PUT /wavenest-merge/doc1");
    EXPECT_EQ(requests[4].body, R"({"_id":"doc1","a":"x","b":1})");
    EXPECT_EQ(line(5), "PUT /made");
}

TEST(ODBRemoteRequests, RepliesOfTheWrongShape) {
    // Valid JSON of the wrong type, text that is no JSON, and an empty body.
    for (const char* body : {"[1,2]", "not json", ""}) {
        SCOPED_TRACE(body);
        RecordingServer server(body);
        auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(server.port()));
        auto db = context->databaseWithName("db");
        EXPECT_EQ(db->databaseID(), "");
        EXPECT_FALSE(db->documentWithID("x"));
        EXPECT_FALSE(db->updateDocument(json{{"_id", "x"}}));
        // Only a reply that says the documents were stored counts.
        EXPECT_FALSE(db->updateDocuments({json{{"_id", "x"}}}));
        auto rows = db->resultForView("v", false);
        // The array is readable but has no rows, which counts as an empty result. The other two
        // cannot be read at all, so there is no result.
        if (std::string(body) == "[1,2]") {
            ASSERT_TRUE(rows);
            EXPECT_TRUE(rows->empty());
        } else {
            EXPECT_FALSE(rows);
        }
        EXPECT_FALSE(context->insertDatabaseWithName("x"));
    }
}

// "[{},{},...]" of about `bytes` bytes, inside `prefix` and `suffix`.
std::string manyEmptyObjects(size_t bytes, const std::string& prefix = "",
                             const std::string& suffix = "") {
    std::string text = prefix + "[{}";
    // Three bytes are added at a time, so the text may pass the wanted length by up to two bytes
    // before the closing bracket. The spare 8 cover this without another allocation.
    text.reserve(bytes + prefix.size() + suffix.size() + 8);
    while (text.size() < prefix.size() + bytes) text += ",{}";
    return text + "]" + suffix;
}

TEST(ODBRemoteRequests, RepliesThatWouldMakeTooManyValuesAreRefused) {
    // A hostile peer's answer: small in bytes, huge as a tree (three bytes
    // an object). WN_HOSTILE_REPLY_MIB sets another size, for measuring the
    // memory a reply of the reply cap costs by hand.
    size_t bytes = 8u << 20;
    // The variable is a number of MiB: 16 gives 16 << 20 bytes.
    if (const char* mib = std::getenv("WN_HOSTILE_REPLY_MIB")) bytes = std::stoul(mib) << 20;
    // Both conditions are needed for the test to mean anything. The objects, 2,796,202 at the
    // usual 8 MiB, must exceed the cap on values, while the text stays within the cap on bytes.
    // The refusal can then only be due to the number of values.
    ASSERT_GT(bytes / 3, ODBRemoteRequestLimits::kMaxReplyValues);
    ASSERT_LE(bytes, ODBRemoteRequestLimits::kMaxReplyBytes);
    {
        // The 16 bytes taken off leave room for the brackets, the last object and, further down,
        // the 9 bytes of prefix and suffix, so the body stays within the byte cap.
        RecordingServer hostile(manyEmptyObjects(bytes - 16));
        auto url = baseURL(hostile.port()) + "/wavenest-merge";
        bool noReply = true;
        // The leading colons are needed: the fixture class in this unnamed namespace is also
        // called ODBRemote and would hide the namespace.
        EXPECT_FALSE(::ODBRemote::performJSONRequest("GET", url, {},
                                                     ODBRemoteRequestLimits::kViewReply, &noReply));
        EXPECT_FALSE(noReply);  // a reply came; it was refused as malformed
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(url);
        EXPECT_EQ(db->databaseID(), "");
    }
    {
        // The same mass of objects in the shape of a view reply, so that it is not refused merely
        // for being an array.
        RecordingServer hostile(manyEmptyObjects(bytes - 16, R"({"rows":)", "}"));
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(hostile.port()) + "/db");
        EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
        EXPECT_FALSE(db->lastRevisionsForDocumentWithIDs({"a", "b"}));
    }
}

TEST(ODBRemoteRequests, TheLargestViewReplyAskedForIsRead) {
    // As many "_all_docs" rows as a bulk may hold documents.
    std::string body = R"({"total_rows:":1,"offset":0,"rows":[)";
    const std::string rev = "1-0123456789abcdef0123456789abcdef";
    for (size_t i = 0; i < ODBLocalDatabase::kMaxPeerBulkDocuments; ++i) {
        // Starting at 1000000 gives the identifiers equal length and makes each of them different,
        // like the rows of a real view.
        const std::string id = "DOC-" + std::to_string(1000000 + i);
        if (i) body += ',';
        body += R"({"id":")" + id + R"(","key":")" + id + R"(","value":{"_rev":")" + rev + R"("}})";
    }
    body += "]}";
    RecordingServer server(body);
    auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(server.port()) + "/db");
    auto rows = db->resultForView(kODBAllDocsViewName, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), ODBLocalDatabase::kMaxPeerBulkDocuments);
}

TEST(ODBRemoteRequests, DocumentsReadFromAPeerAreHeldToThePeersCaps) {
    struct Case {
        std::string name;
        json document;
        bool read;
    };
    // The limit of 1024 bytes is itself allowed. In the last case the blob alone is as long as the
    // cap, so the braces, names and "_id" around it put the document over.
    const Case cases[] = {
        {"a song", {{"_id", "x"}, {"_rev", "1-a"}, {"title", "t"}}, true},
        {"an identifier of 1024 bytes", {{"_id", std::string(1024, 'i')}}, true},
        {"an identifier of 1025 bytes", {{"_id", std::string(1025, 'i')}}, false},
        {"an empty identifier", {{"_id", ""}}, false},
        {"a document over 4 MiB",
         {{"_id", "x"}, {"blob", std::string(ODBLocalDatabase::kMaxPeerDocumentBytes, 'b')}},
         false},
    };
    for (const auto& c : cases) {
        RecordingServer server(c.document.dump());
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(server.port()) + "/db");
        // The server sends the same document whatever is asked for, so the identifier in the reply
        // need not be "x". Only the caps decide whether it is read.
        EXPECT_EQ(db->documentWithID("x").has_value(), c.read) << c.name;
    }
}

// `object` with a member "pad" that makes its text exactly `bytes` long.
std::string paddedTo(json object, size_t bytes) {
    object["pad"] = "";
    // Measured with the padding empty but its name and quotes in place. Each 'p' then adds exactly
    // one byte, as it needs no escape. The wanted length must not be below this frame, because the
    // subtraction is unsigned.
    const size_t frame = object.dump().size();
    object["pad"] = std::string(bytes - frame, 'p');
    return object.dump();
}

// {"_id":"x","list":[1,1,...]}, which makes `values` JSON values as the
// reply check counts them (every value but the first follows "[", "," or
// ":": the object, "_id", "list", its array, then one per further 1).
std::string documentOfValues(size_t values) {
    std::string text = R"({"_id":"x","list":[1)";
    // The text so far already counts as 5: the object, "x", "list", the array and its first 1. For
    // 7 the loop runs twice and the list is [1,1,1].
    for (size_t i = 5; i < values; ++i) text += ",1";
    return text + "]}";
}

// ["n","n",...]: one value for the array and one a name.
std::string namesOfValues(size_t values) {
    std::string text = R"(["n")";
    // Starts at 2 for the array and the first name. For 4 it adds two more, which gives
    // ["n","n","n"].
    for (size_t i = 2; i < values; ++i) text += R"(,"n")";
    return text + "]";
}

TEST(ODBRemoteRequests, EachReplyIsHeldToTheCapsOfItsKind) {
    constexpr auto small = ODBRemoteRequestLimits::kSmallReply;
    constexpr auto document = ODBRemoteRequestLimits::kDocumentReply;
    constexpr size_t idCap = ODBRemoteRequestLimits::kMaxDatabaseIDBytes;
    using Read = std::function<bool(ODBRemoteContext&, ODBDatabase&)>;
    // Each of these closures makes one kind of request and reduces it to whether its reply was
    // accepted, so the table below can pair any reply with any request.
    const Read databaseID = [](ODBRemoteContext&, ODBDatabase& db) {
        return !db.databaseID().empty();
    };
    const Read bulkStored = [](ODBRemoteContext&, ODBDatabase& db) {
        return db.updateDocuments({json{{"_id", "x"}}});
    };
    const Read names = [](ODBRemoteContext& context, ODBDatabase&) {
        return !context.databaseNames().empty();
    };
    const Read documentRead = [](ODBRemoteContext&, ODBDatabase& db) {
        return db.documentWithID("x").has_value();
    };
    const Read documentStored = [](ODBRemoteContext&, ODBDatabase& db) {
        return db.updateDocument(json{{"_id", "x"}}).has_value();
    };
    struct Case {
        const char* name;
        std::string reply;
        // A reference to one of the closures named above, which live as long as the table.
        const Read& read;
        bool accepted;
    };
    const json info{{"db_name", "wavenest-merge"}, {"doc_count", 0}, {"db_id", "ID"}};
    // Most limits come as a pair, one reply exactly at the cap and one a single byte or value over
    // it. A check that is off by one fails one of the two.
    const Case cases[] = {
        {"database information at the small cap", paddedTo(info, small.maxBytes), databaseID, true},
        {"database information over the small cap", paddedTo(info, small.maxBytes + 1), databaseID,
         false},
        {"an identifier at its cap", json{{"db_id", std::string(idCap, 'i')}}.dump(), databaseID,
         true},
        {"an identifier over its cap", json{{"db_id", std::string(idCap + 1, 'i')}}.dump(),
         databaseID, false},
        {"a bulk result at the small cap", paddedTo({{"ok", true}}, small.maxBytes), bulkStored,
         true},
        {"a bulk result over the small cap", paddedTo({{"ok", true}}, small.maxBytes + 1),
         bulkStored, false},
        {"database names at the small value cap", namesOfValues(small.maxValues), names, true},
        {"database names over the small value cap", namesOfValues(small.maxValues + 1), names,
         false},
        {"a document at the document value cap", documentOfValues(document.maxValues), documentRead,
         true},
        {"a document over the document value cap", documentOfValues(document.maxValues + 1),
         documentRead, false},
        {"a stored document over the document value cap", documentOfValues(document.maxValues + 1),
         documentStored, false},
    };
    for (const auto& c : cases) {
        RecordingServer server(c.reply);
        auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(server.port()));
        auto db = context->databaseWithName("wavenest-merge");
        EXPECT_EQ(c.read(*context, *db), c.accepted) << c.name;
    }
}

// A peer that sends the head of its reply and the first `sentBytes` of a
// body of `bodyBytes`, then nothing until release(): a slow or stalled peer
// (sentBytes 0 and no head with `silent`: one that never answers). Serves
// one request.
class TricklingServer {
  public:
    TricklingServer(size_t bodyBytes, size_t sentBytes, bool silent = false) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and bind picks a free one. getsockname then writes
        // the chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot start the trickling server");
        port_ = ntohs(address.sin_port);
        // The rows of a view reply, padded with blanks to its length.
        std::string body = R"({"rows":[{"key":"a","value":{}}]})";
        // Blanks after the closing brace are valid JSON, so the padded body still reads as one
        // row. The larger of the two sizes is used so that the text is not cut short.
        body.resize(std::max(body.size(), bodyBytes), ' ');
        // The body is captured by copy, because the thread goes on after the constructor has
        // returned.
        thread_ = std::thread([this, body, sentBytes, silent] {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            char buffer[4096];
            (void)!recv(connection, buffer, sizeof buffer, 0);
            // Announces the full length, so the client knows that more is to come and goes on
            // waiting after the first part.
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            auto sendAll = [connection](std::string_view data) {
                while (!data.empty()) {
                    // send may take less than it was given, hence the loop. MSG_NOSIGNAL turns a
                    // client that has gone away into an error return, where SIGPIPE would end the
                    // test process.
                    ssize_t n = send(connection, data.data(), data.size(), MSG_NOSIGNAL);
                    if (n <= 0) return;
                    data.remove_prefix(static_cast<size_t>(n));
                }
            };
            if (!silent) sendAll(head + body.substr(0, sentBytes));
            {
                std::unique_lock lock(mutex_);
                // The predicate covers a release() that came before the thread got here; without
                // it that wake-up would be lost.
                released_.wait(lock, [this] { return release_; });
            }
            if (!silent) sendAll(std::string_view(body).substr(sentBytes));
            close(connection);
        });
    }
    ~TricklingServer() {
        // The order keeps the join from hanging: release() frees a thread waiting to send the
        // rest, and the shutdown wakes one that still waits in accept. The listener is closed only
        // after the thread has ended.
        release();
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    // May be called more than once: a test calls it to let the reply go on, and the destructor
    // calls it again.
    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

template <typename T>
bool ready(std::future<T>& result, std::chrono::seconds wait = std::chrono::seconds(30)) {
    // The limit on the wait makes a request that hangs a failed check, where a plain get() would
    // block the whole test run.
    return result.wait_for(wait) == std::future_status::ready;
}

// Two peers sending their large view replies slowly hold what they sent,
// not the most a reply may take: another peer's view, its documents and a
// returned peer's fetch go on beside them, and the slow replies are still
// read whole once they come.
TEST(ODBRemoteRequests, SlowViewRepliesHoldUpOnlyTheirOwnExchanges) {
    auto& budget = ::ODBRemote::replyBudget();
    // Each slow server announces 8 MiB and sends 3 MiB at first, so what has arrived and what may
    // still come are easy to tell apart in the budget.
    const size_t body = 8u << 20, sent = 3u << 20;
    // Declared before the servers: after a failed check the servers go
    // first (and let their requests go), so the requests can end.
    std::future<std::optional<ODBViewResult>> slowRows[2];
    TricklingServer slow[2] = {TricklingServer(body, sent), TricklingServer(body, sent)};
    for (int i = 0; i < 2; ++i) {
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(slow[i].port()) + "/db");
        slowRows[i] = std::async(std::launch::async,
                                 [db] { return db->resultForView(kODBAllDocsViewName, false); });
    }
    // Both are reading: they hold the buffers of what arrived.
    for (int i = 0; i < 1000 && budget.heldBytes() < 2 * sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Both replies together hold at least the 6 MiB that arrived and at most the 16 MiB announced.
    // The loop above gives them up to about ten seconds to get there.
    EXPECT_GE(budget.heldBytes(), 2 * sent);
    EXPECT_LE(budget.heldBytes(), 2 * body);

    // Serves as a document and as a view reply at once, because the recording server gives the
    // same body to each request: "rows" lists "a", and the object itself is the document "a".
    json song = {{"_id", "a"}, {"rows", json::array({{{"key", "a"}, {"value", json::object()}}})}};
    // The hash is taken before "_rev" is added, so it covers the document without its revision.
    song["_rev"] = "1-" + *ODBLocalDatabase::md5HashForDocument(song);
    RecordingServer other(song.dump());
    auto otherDB = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(other.port()) + "/db");
    auto rows = std::async(std::launch::async, [otherDB] {
        return otherDB->resultForView(kODBAllDocsViewName, false);
    });
    auto document =
        std::async(std::launch::async, [otherDB] { return otherDB->documentWithID("a"); });
    auto merge = ODBInMemoryDatabase::databaseWithName("wavenest-merge");
    auto copied = std::async(std::launch::async, [merge, otherDB] {
        return merge->copyCurrentVersionsLackedFrom(*otherDB, nullptr);
    });
    // All three exchanges must end while the slow servers are still held back, as they are
    // released only further down.
    ASSERT_TRUE(ready(rows) && ready(document) && ready(copied))
        << "another peer's exchange waited for the slow replies";
    ASSERT_TRUE(rows.get());
    EXPECT_EQ(document.get(), song);
    EXPECT_EQ(copied.get(), 1u);
    EXPECT_EQ(merge->documentWithID("a"), song);
    // A wait of zero just asks for the state. Had the slow reply ended already, the checks above
    // would prove nothing.
    EXPECT_NE(slowRows[0].wait_for(std::chrono::seconds(0)), std::future_status::ready);

    for (auto& server : slow) server.release();
    for (auto& result : slowRows) {
        ASSERT_TRUE(ready(result));
        auto read = result.get();
        ASSERT_TRUE(read);
        // The late part was only padding, so the single row is complete and the reply was not cut
        // off.
        EXPECT_EQ(read->size(), 1u);
    }
    // Every exchange has given back its room, the slow ones included.
    EXPECT_EQ(budget.heldBytes(), 0u);
}

// What the replies hold together stays bounded: a reply that finds no room
// for its tree within the wait is refused (its request fails), while small
// replies keep the room kept for them.
TEST(ODBRemoteRequests, AReplyWithoutRoomOnTheBudgetIsRefusedAndSmallOnesGoOn) {
    using Limits = ODBRemoteRequestLimits;
    auto& budget = ::ODBRemote::replyBudget();
    // The times apply to all requests of the process, so the old ones are kept here and set again
    // at the end.
    const auto times = ::ODBRemote::requestTimes();
    auto shortWait = times;
    // The refused request waits this long for room, so the test loses a fifth of a second and not
    // the usual wait.
    shortWait.budgetWait = std::chrono::milliseconds(200);
    ::ODBRemote::setRequestTimes(shortWait);
    // All but 2 MiB of what large replies may take is held elsewhere.
    auto held = budget.claim(Limits::kReplyBudgetBytes - Limits::kSmallReplyMemory - (2u << 20),
                             std::chrono::steady_clock::now());
    ASSERT_TRUE(held);
    // 20,000 rows of 11 values: a tree of about 28 MB.
    std::string rows = R"({"rows":[)";
    // The eleven values are the row, "a", "value", its array and the seven empty objects. Each row
    // ends in a comma, and the last comma is then turned into the closing bracket.
    for (int i = 0; i < 20000; ++i) rows += R"({"key":"a","value":[{},{},{},{},{},{},{}]},)";
    rows.back() = ']';
    rows += '}';
    RecordingServer large(rows);
    auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(large.port()) + "/db");
    // The tree needs far more than the 2 MiB left, and the claim above is not given up in the
    // meantime, so the wait runs out.
    EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
    RecordingServer small(R"({"db_name":"db","db_id":"ID"})");
    // The claim above left out the memory set aside for small replies, so this one is read
    // although the large one was refused.
    EXPECT_EQ(ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(small.port()) + "/db")->databaseID(),
              "ID");
    held.reset();
    // The same server and the same reply succeed once the room is free, so only the budget stood
    // in the way before.
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(), 20000u);
    ::ODBRemote::setRequestTimes(times);
    EXPECT_EQ(budget.heldBytes(), 0u);
}

// A peer that stops sending, or never answers, holds its request (and the
// thread making it) until the reply stalls too long, not for the total
// time-out.
TEST(ODBRemoteRequests, AStalledOrSilentReplyEndsAfterTheStallTime) {
    const auto times = ::ODBRemote::requestTimes();
    auto shortStall = times;
    shortStall.stallTime = std::chrono::seconds(2);
    ::ODBRemote::setRequestTimes(shortStall);
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "stalled");
        // Declared before the server for the same reason as in the test of the slow replies:
        // waiting for the request in the future's destructor must come after the server has let it
        // go.
        std::future<std::optional<ODBViewResult>> result;
        // The server sends 1000 bytes of a body of 1 MiB or, when silent, not even the head.
        // Nothing releases it before the checks, so only the client can end the request.
        TricklingServer stalled(1u << 20, 1000, silent);
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(stalled.port()) + "/db");
        result = std::async(std::launch::async,
                            [db] { return db->resultForView(kODBAllDocsViewName, false); });
        // The wait of up to 30 seconds is well above the stall time of 2, so a slow machine does
        // not fail the check.
        ASSERT_TRUE(ready(result)) << "the request still waits";
        // The part that arrived is not passed on as a shorter result.
        EXPECT_FALSE(result.get());
    }
    ::ODBRemote::setRequestTimes(times);
}

TEST_F(ODBRemote, AViewReplyOfMoreRowsThanTheCapIsRefusedAndRevisionsAreAskedForInParts) {
    // Gives "a10" to "a29", all of the same length, so their order as text is their order as
    // numbers.
    for (int i = 0; i < 20; ++i) {
        merge_->updateDocument({{"_id", "a" + std::to_string(10 + i)}});
    }
    auto db =
        std::dynamic_pointer_cast<ODBRemoteDatabase>(remote_->databaseWithName("wavenest-merge"));
    EXPECT_EQ(db->bulkLimits()->maxDocuments, ODBLocalDatabase::kMaxPeerBulkDocuments);
    ASSERT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(), 20u);
    // From here on a view reply may have four rows. The same database object has just read all 20.
    db->setBulkLimits({4, 1u << 20});
    // Too many rows make the whole reply fail; it is not cut to the first four, which a caller
    // could take for everything.
    EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
    // Both bounds are included, so this range has exactly four rows and just fits the cap.
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, "a10", "a13", false)->size(), 4u);
    // The range of "a10" to "a29" holds 20 rows: asked for again in halves.
    auto revisions = db->lastRevisionsForDocumentWithIDs({"a29", "a10", "a11"});
    ASSERT_TRUE(revisions);
    // The identifiers asked for include the first and the last of the range, so both ends must
    // survive the splitting. at() throws if one is missing from the answer.
    for (const char* id : {"a10", "a11", "a29"}) {
        EXPECT_EQ(revisions->at(id), merge_->documentWithID(id)->at("_rev")) << id;
    }
}

TEST(ODBRemoteRequests, NoServiceListening) {
    uint16_t port;
    {
        // The server lives only inside this block. The port is one the system gave out a moment
        // ago, and nothing listens on it once the block ends.
        RecordingServer gone("{}");
        port = gone.port();
    }
    auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(port));
    auto db = context->databaseWithName("wavenest-merge");
    EXPECT_EQ(db->databaseID(), "");
    EXPECT_FALSE(db->documentWithID("x"));
    // Even an empty bulk fails without a service, in contrast to the one the service answers.
    EXPECT_FALSE(db->updateDocuments({}));
    EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
    // No answer at all, so a caller can tell a service that cannot be reached from documents that
    // are not there.
    EXPECT_FALSE(db->lastRevisionsForDocumentWithIDs({"a"}));
    EXPECT_TRUE(context->databaseNames().empty());
    ODBError error;
    EXPECT_FALSE(context->insertDatabaseWithName("x", &error));
    // Without a reply the error does get its domain, unlike in ContextOperations, where a refusal
    // leaves it untouched.
    EXPECT_EQ(error.domain, kODBRemoteErrorDomain);
}

}  // namespace
