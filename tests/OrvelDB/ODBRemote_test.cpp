// The remote context and database against the real service, against a
// recording stand-in server (request lines and bodies), and without any.
#include <gtest/gtest.h>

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
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              return platform::HttpResponse::text(200, replyBody);
          }) {
        if (!server_.start()) throw std::runtime_error("cannot start the recording server");
    }
    uint16_t port() const { return server_.port(); }
    std::vector<platform::HttpRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    std::vector<platform::HttpRequest> requests_;
    platform::HttpServer server_;
};

class ODBRemote : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service_.insertDatabaseWithName("wavenest-merge"));
        service_.setHTTPWritableDatabaseName("wavenest-merge");
        merge_ = service_.localDatabaseWithName("wavenest-merge");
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
    EXPECT_EQ(remote_->databaseWithName("nosuch")->databaseID(), "");

    // A document without "_id" travels under a new identifier in the URL.
    auto stored = db->updateDocument(json{{"title", "t"}});
    ASSERT_TRUE(stored);
    const std::string id = stored->at("_id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(merge_->documentWithID(id), stored);
    EXPECT_EQ(db->documentWithID(id), stored);
    EXPECT_FALSE(db->documentWithID("nosuch"));
    // A stale revision: the reply names an error.
    EXPECT_FALSE(db->updateDocument(json{{"_id", id}, {"title", "u"}}));

    // (The UUID above is hexadecimal, so it sorts outside x..y.)
    EXPECT_TRUE(db->updateDocuments({json{{"_id", "x"}}, json{{"_id", "y"}}}));
    EXPECT_TRUE(db->updateDocuments({}));
    EXPECT_FALSE(db->updateDocuments({json{{"_id", "x"}}}));  // conflict

    auto rows = db->resultForView(kODBAllDocsViewName, std::string("x"), std::string("y"), false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].key(), "x");
    EXPECT_EQ((*rows)[1].value(), (json{{"_rev", merge_->documentWithID("y")->at("_rev")}}));
    auto reduced = db->resultForView(kODBAllDocsViewName, true);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->size(), 3u);
    auto none = db->resultForView("nosuch", false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Read-only databases refuse writes over the wire.
    ASSERT_TRUE(service_.insertDatabaseWithName("wavenest-local"));
    EXPECT_FALSE(
        remote_->databaseWithName("wavenest-local")->updateDocuments({json{{"_id", "x"}}}));
    EXPECT_FALSE(remote_->databaseWithName("wavenest-local")->updateDocument(json{{"_id", "x"}}));
    EXPECT_EQ(service_.localDatabaseWithName("wavenest-local")->documentCount(), 0u);

    // Not offered over the protocol.
    EXPECT_THROW(db->documentCount(), std::logic_error);
    EXPECT_THROW(db->deleteDocument(json{{"_id", "x"}}), std::logic_error);
}

TEST_F(ODBRemote, ContextOperations) {
    auto names = remote_->databaseNames();
    EXPECT_EQ(names, (std::vector<std::string>{"wavenest-merge"}));
    ODBError error{"untouched", 0};
    // Exists: file_exists; missing: creation is refused by the service.
    EXPECT_FALSE(remote_->insertDatabaseWithName("wavenest-merge", &error));
    EXPECT_FALSE(remote_->insertDatabaseWithName("new", &error));
    EXPECT_FALSE(remote_->dropDatabaseWithName("wavenest-merge", &error));
    EXPECT_EQ(error.domain, "untouched");  // replies came
    EXPECT_EQ(service_.databaseNames(), (std::vector<std::string>{"wavenest-merge"}));
    EXPECT_THROW(ODBRemoteContext(""), std::logic_error);
}

TEST(ODBRemoteRequests, RequestLinesAndBodies) {
    RecordingServer server(R"({"ok":true,"rows":[{"key":"A","value":1}]})");
    auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(server.port()));
    auto db =
        std::dynamic_pointer_cast<ODBRemoteDatabase>(context->databaseWithName("wavenest-merge"));
    ASSERT_TRUE(db);

    auto rows = db->resultForView(kODBAllDocsViewName, std::string("A"), std::string("B"), false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].key(), "A");
    db->resultForView("v", std::nullopt, std::string("B"), true);
    db->resultForView("v", std::nullopt, std::nullopt, false, 5, 10, true);
    EXPECT_TRUE(db->updateDocuments({}));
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
    ASSERT_EQ(requests.size(), 6u);
    auto line = [&](size_t i) { return requests[i].method + " " + requests[i].target; };
    EXPECT_EQ(line(0), "GET /wavenest-merge/_views/_all_docs?startkey=A&endkey=B");
    EXPECT_EQ(line(1), "GET /wavenest-merge/_views/v?endkey=B&group=true");
    EXPECT_EQ(line(2), "GET /wavenest-merge/_views/v?offset=5&inLimit=10&countOnly=true");
    EXPECT_EQ(line(3), "POST /wavenest-merge");
    EXPECT_EQ(requests[3].body, R"({"docs":[]})");
    EXPECT_EQ(line(4), "PUT /wavenest-merge/doc1");
    EXPECT_EQ(requests[4].body, R"({"_id":"doc1","a":"x","b":1})");
    EXPECT_EQ(line(5), "PUT /made");
}

TEST(ODBRemoteRequests, RepliesOfTheWrongShape) {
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
    text.reserve(bytes + prefix.size() + suffix.size() + 8);
    while (text.size() < prefix.size() + bytes) text += ",{}";
    return text + "]" + suffix;
}

TEST(ODBRemoteRequests, RepliesThatWouldMakeTooManyValuesAreRefused) {
    // A hostile peer's answer: small in bytes, huge as a tree (three bytes
    // an object). WN_HOSTILE_REPLY_MIB sets another size, for measuring the
    // memory a reply of the reply cap costs by hand.
    size_t bytes = 8u << 20;
    if (const char* mib = std::getenv("WN_HOSTILE_REPLY_MIB")) bytes = std::stoul(mib) << 20;
    ASSERT_GT(bytes / 3, ODBRemoteRequestLimits::kMaxReplyValues);
    ASSERT_LE(bytes, ODBRemoteRequestLimits::kMaxReplyBytes);
    {
        RecordingServer hostile(manyEmptyObjects(bytes - 16));
        auto url = baseURL(hostile.port()) + "/wavenest-merge";
        bool noReply = true;
        EXPECT_FALSE(::ODBRemote::performJSONRequest("GET", url, {},
                                                     ODBRemoteRequestLimits::kViewReply, &noReply));
        EXPECT_FALSE(noReply);  // a reply came; it was refused as malformed
        auto db = ODBRemoteDatabase::remoteDatabaseWithURL(url);
        EXPECT_EQ(db->databaseID(), "");
    }
    {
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
        EXPECT_EQ(db->documentWithID("x").has_value(), c.read) << c.name;
    }
}

// `object` with a member "pad" that makes its text exactly `bytes` long.
std::string paddedTo(json object, size_t bytes) {
    object["pad"] = "";
    const size_t frame = object.dump().size();
    object["pad"] = std::string(bytes - frame, 'p');
    return object.dump();
}

// {"_id":"x","list":[1,1,...]}, which makes `values` JSON values as the
// reply check counts them (every value but the first follows "[", "," or
// ":": the object, "_id", "list", its array, then one per further 1).
std::string documentOfValues(size_t values) {
    std::string text = R"({"_id":"x","list":[1)";
    for (size_t i = 5; i < values; ++i) text += ",1";
    return text + "]}";
}

// ["n","n",...]: one value for the array and one a name.
std::string namesOfValues(size_t values) {
    std::string text = R"(["n")";
    for (size_t i = 2; i < values; ++i) text += R"(,"n")";
    return text + "]";
}

TEST(ODBRemoteRequests, EachReplyIsHeldToTheCapsOfItsKind) {
    constexpr auto small = ODBRemoteRequestLimits::kSmallReply;
    constexpr auto document = ODBRemoteRequestLimits::kDocumentReply;
    constexpr size_t idCap = ODBRemoteRequestLimits::kMaxDatabaseIDBytes;
    using Read = std::function<bool(ODBRemoteContext&, ODBDatabase&)>;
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
        const Read& read;
        bool accepted;
    };
    const json info{{"db_name", "wavenest-merge"}, {"doc_count", 0}, {"db_id", "ID"}};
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

// Answers every request at once, except that requests whose target starts
// with `heldPrefix` wait until release() (each is counted when it comes).
class HoldingServer {
  public:
    explicit HoldingServer(std::string reply, std::string heldPrefix = "")
        : server_({}, [this, reply, heldPrefix](const platform::HttpRequest& request) {
              std::unique_lock lock(mutex_);
              ++arrived_;
              changed_.notify_all();
              if (!heldPrefix.empty() && request.target.rfind(heldPrefix, 0) == 0)
                  changed_.wait(lock, [this] { return released_; });
              return platform::HttpResponse::text(200, reply);
          }) {
        if (!server_.start()) throw std::runtime_error("cannot start the holding server");
    }
    ~HoldingServer() { release(); }
    uint16_t port() const { return server_.port(); }
    bool waitForArrivals(int count, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return arrived_ >= count; });
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool released_ = false;
    platform::HttpServer server_;
};

TEST(ODBRemoteRequests, ViewRepliesOfSeveralPeersTakeTurnsOnTheReplyBudget) {
    using Limits = ODBRemoteRequestLimits;
    // The budget holds one view reply at its caps, not two.
    ASSERT_LT(Limits::kReplyBudgetBytes, 2 * Limits::kViewReply.memory());
    ASSERT_GE(Limits::kReplyBudgetBytes, Limits::kViewReply.memory());
    auto& budget = ::ODBRemote::replyBudget();
    // Declared before the servers: after a failed check the servers go
    // first (the slow one lets its request go), so the requests can end.
    std::future<std::optional<ODBViewResult>> first, second;
    std::future<std::optional<json>> third;
    const std::string rows = R"({"rows":[{"key":"a","value":{"_rev":"1-a"}}]})";
    HoldingServer slow(rows, "/db/_views/");
    HoldingServer other(rows);
    auto slowDB = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(slow.port()) + "/db");
    auto otherDB = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(other.port()) + "/db");

    first = std::async(std::launch::async,
                       [slowDB] { return slowDB->resultForView(kODBAllDocsViewName, false); });
    ASSERT_TRUE(slow.waitForArrivals(1, std::chrono::seconds(10)));
    // The slow peer's reply is under way: another view request waits for
    // its turn before it is sent, and so does a document read behind it.
    // The document read is started once the view request waits: it would
    // fit beside the slow reply, but not ahead of a claim made before it.
    auto waitForClaims = [&budget](size_t count) {
        for (int i = 0; i < 10000 && budget.waitingClaims() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    second = std::async(std::launch::async,
                        [otherDB] { return otherDB->resultForView(kODBAllDocsViewName, false); });
    waitForClaims(1);
    third = std::async(std::launch::async, [otherDB] { return otherDB->documentWithID("x"); });
    waitForClaims(2);
    EXPECT_EQ(budget.waitingClaims(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(other.arrived(), 0);

    slow.release();
    auto firstRows = first.get();
    auto secondRows = second.get();
    ASSERT_TRUE(firstRows && secondRows);
    EXPECT_EQ(firstRows->size(), 1u);
    EXPECT_EQ(secondRows->size(), 1u);
    third.get();
    EXPECT_EQ(other.arrived(), 2);
    EXPECT_EQ(budget.heldBytes(), 0u);
}

// A returned peer's songs are fetched back with its listing and one read per
// document: both wait for their turn on the budget like a push's replies.
TEST(ODBRemoteRequests, AReturnedPeersListingAndDocumentsTakeTurnsOnTheReplyBudget) {
    auto& budget = ::ODBRemote::replyBudget();
    std::future<std::optional<ODBViewResult>> held;
    std::future<std::optional<size_t>> copied;
    // One reply for every request of the returned peer: as its listing it
    // names "a"; as document "a" it is a version whose revision names its
    // content.
    json song = {{"_id", "a"}, {"rows", json::array({{{"key", "a"}, {"value", json::object()}}})}};
    song["_rev"] = "1-" + *ODBLocalDatabase::md5HashForDocument(song);
    HoldingServer slow(R"({"rows":[]})", "/db/_views/");
    HoldingServer returned(song.dump());
    auto slowDB = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(slow.port()) + "/db");
    auto returnedDB = ODBRemoteDatabase::remoteDatabaseWithURL(baseURL(returned.port()) + "/db");
    auto merge = ODBInMemoryDatabase::databaseWithName("wavenest-merge");

    held = std::async(std::launch::async,
                      [slowDB] { return slowDB->resultForView(kODBAllDocsViewName, false); });
    ASSERT_TRUE(slow.waitForArrivals(1, std::chrono::seconds(10)));
    copied = std::async(std::launch::async, [merge, returnedDB] {
        return merge->copyCurrentVersionsLackedFrom(*returnedDB, nullptr);
    });
    for (int i = 0; i < 10000 && budget.waitingClaims() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(budget.waitingClaims(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(returned.arrived(), 0) << "the listing was asked for beside a view reply under way";

    slow.release();
    ASSERT_TRUE(held.get());
    EXPECT_EQ(copied.get(), 1u);
    EXPECT_EQ(merge->documentWithID("a"), song);
    EXPECT_EQ(returned.arrived(), 2);  // the listing, then the document
    EXPECT_EQ(budget.heldBytes(), 0u);
}

TEST_F(ODBRemote, AViewReplyOfMoreRowsThanTheCapIsRefusedAndRevisionsAreAskedForInParts) {
    for (int i = 0; i < 20; ++i) {
        merge_->updateDocument({{"_id", "a" + std::to_string(10 + i)}});
    }
    auto db =
        std::dynamic_pointer_cast<ODBRemoteDatabase>(remote_->databaseWithName("wavenest-merge"));
    EXPECT_EQ(db->bulkLimits()->maxDocuments, ODBLocalDatabase::kMaxPeerBulkDocuments);
    ASSERT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(), 20u);
    db->setBulkLimits({4, 1u << 20});
    EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, "a10", "a13", false)->size(), 4u);
    // The range of "a10" to "a29" holds 20 rows: asked for again in halves.
    auto revisions = db->lastRevisionsForDocumentWithIDs({"a29", "a10", "a11"});
    ASSERT_TRUE(revisions);
    for (const char* id : {"a10", "a11", "a29"}) {
        EXPECT_EQ(revisions->at(id), merge_->documentWithID(id)->at("_rev")) << id;
    }
}

TEST(ODBRemoteRequests, NoServiceListening) {
    uint16_t port;
    {
        RecordingServer gone("{}");
        port = gone.port();
    }
    auto context = ODBRemoteContext::remoteContextWithURLString(baseURL(port));
    auto db = context->databaseWithName("wavenest-merge");
    EXPECT_EQ(db->databaseID(), "");
    EXPECT_FALSE(db->documentWithID("x"));
    EXPECT_FALSE(db->updateDocuments({}));
    EXPECT_FALSE(db->resultForView(kODBAllDocsViewName, false));
    EXPECT_FALSE(db->lastRevisionsForDocumentWithIDs({"a"}));
    EXPECT_TRUE(context->databaseNames().empty());
    ODBError error;
    EXPECT_FALSE(context->insertDatabaseWithName("x", &error));
    EXPECT_EQ(error.domain, kODBRemoteErrorDomain);
}

}  // namespace
