/*
 * Holds the stores returned by allStores() to one contract: each parameterised test runs once per
 * store, on a fresh database made by the fixture. Tests write JSON documents and reuse the
 * returned version, because its "_rev" ("generation-digest") is what the next update or deletion
 * must present. An accepted write or deletion raises the change sequence number by one, while a
 * refused one leaves stored documents and that number alone. Change notifications arrive later
 * through the main queue, so tests settle them before counting. The last test instead calls the
 * base class without overrides and expects exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>

#include "ODBStores.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// The behaviour every local store shares, run against each store.
class ODBLocalDatabaseTest : public ::testing::TestWithParam<ODBStore> {
  protected:
    // Must stay declared before db: members are initialised in declaration order, and db is made
    // by this factory.
    ODBStoreFactory stores{GetParam()};
    std::shared_ptr<ODBLocalDatabase> db = stores.make("test");

    // Returns the stored version, which carries "_id" and "_rev". A refused write is recorded as a
    // failure and yields null, on which a later at("_rev") throws and ends the test.
    json write(const json& document) {
        ODBError error;
        auto stored = db->updateDocument(document, &error);
        EXPECT_TRUE(stored) << document.dump();
        return stored.value_or(json());
    }
    static std::string rev(const json& document) { return document.at("_rev").get<std::string>(); }
    // stoi stops at the first character that is not a digit, so "2-b2b8..." gives 2.
    static int generation(const json& document) { return std::stoi(rev(document)); }
};

TEST_P(ODBLocalDatabaseTest, NewDocumentGetsUUIDAndFirstGeneration) {
    json stored = write(json{{"title", "Song"}});
    std::string id = stored.at("_id").get<std::string>();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_TRUE(std::regex_match(rev(stored), std::regex("1-[0-9a-f]{32}")));
    EXPECT_EQ(db->documentWithID(id), stored);
    EXPECT_EQ(db->currentChangeSequenceNumber(), 1u);
}

// An update is accepted only when its "_rev" equals the current one. The digests are fixed values,
// so a change in how content is serialised or hashed shows up here.
TEST_P(ODBLocalDatabaseTest, ConflictRule) {
    // {"_id":"doc1","a":1,"b":"x"} -> 8d10ea23ad556431ffecb518a5ac77d5
    json first = write(json{{"_id", "doc1"}, {"a", 1}, {"b", "x"}});
    EXPECT_EQ(rev(first), "1-8d10ea23ad556431ffecb518a5ac77d5");

    json next = first;
    next["b"] = "y";
    json second = write(next);
    EXPECT_EQ(generation(second), 2);

    struct Case {
        const char* what;
        json document;
    };
    json stale = first;
    stale["b"] = "z";
    json missing = stale;
    missing.erase("_rev");
    json wrongText = stale;
    // The generation still parses as 2 and the digest is intact; only the trailing space differs.
    // Comparing generations alone would let this through, so the whole text has to match.
    wrongText["_rev"] = rev(second) + " ";
    const Case cases[] = {
        {"stale _rev", stale}, {"missing _rev", missing}, {"_rev with extra text", wrongText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ODBError error;
        EXPECT_FALSE(db->updateDocument(c.document, &error));
        EXPECT_EQ(error.domain, "kODBErrorDomain");
        EXPECT_EQ(error.code, 1);
        EXPECT_FALSE(db->updateDocument(c.document));  // no out-parameter needed
    }
    EXPECT_EQ(db->documentWithID("doc1"), second);
    // Two accepted writes count; the six refused calls in the loop do not.
    EXPECT_EQ(db->currentChangeSequenceNumber(), 2u);
}

TEST_P(ODBLocalDatabaseTest, CallerDocumentIsNotChanged) {
    json document{{"title", "t"}};
    json original = document;
    json stored = write(document);
    EXPECT_EQ(document, original);
    // Editing the returned version must not reach the stored one, so the store cannot share this
    // object with its caller.
    stored["title"] = "changed";
    EXPECT_EQ(db->documentWithID(stored["_id"].get<std::string>()).value()["title"], "t");
}

TEST_P(ODBLocalDatabaseTest, DeleteAndRecreate) {
    json stored = write(json{{"_id", "doc1"}, {"a", 1}, {"b", "x"}});

    ODBError error;
    // The generation is right and only the digest is wrong, so this must be refused just like the
    // two deletions below that lack "_rev" or "_id".
    json staleDelete{{"_id", "doc1"}, {"_rev", "1-00000000000000000000000000000000"}};
    EXPECT_FALSE(db->deleteDocument(staleDelete, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_FALSE(db->deleteDocument(json{{"_id", "doc1"}}, &error));
    EXPECT_FALSE(db->deleteDocument(json{{"_rev", rev(stored)}}, &error));

    // Other members of the given document are ignored.
    EXPECT_TRUE(
        db->deleteDocument(json{{"_id", "doc1"}, {"_rev", rev(stored)}, {"extra", true}}, &error));
    EXPECT_FALSE(db->documentWithID("doc1"));
    // A deletion adds a version instead of erasing the document: lookups find nothing, yet the key
    // and the count stay until compact().
    EXPECT_EQ(db->documentCount(), 1u);
    EXPECT_EQ(db->allKeys(), std::vector<std::string>{"doc1"});
    EXPECT_EQ(db->currentChangeSequenceNumber(), 2u);

    // The stored deletion version: the old content, "_deleted":"YES", the
    // next generation. {"_deleted":"YES","_id":"doc1","a":1,"b":"x"} ->
    // b2b8a9a76cf349c55f18b62f89fd857c
    auto versions = ODBStoreFactory::versions(db, "doc1");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(
        versions.back(),
        R"({"_deleted":"YES","_id":"doc1","_rev":"2-b2b8a9a76cf349c55f18b62f89fd857c","a":1,"b":"x"})");

    // Deleting again fails; writing again without _rev starts at 1.
    EXPECT_FALSE(db->deleteDocument(
        json{{"_id", "doc1"}, {"_rev", "2-b2b8a9a76cf349c55f18b62f89fd857c"}}, &error));
    // The deleted version was generation 2, but the new document does not continue from it with 3.
    json again = write(json{{"_id", "doc1"}, {"a", 2}});
    EXPECT_EQ(generation(again), 1);
    EXPECT_EQ(db->documentWithID("doc1"), again);
}

TEST_P(ODBLocalDatabaseTest, DeletionWrittenAsDocument) {
    json stored = write(json{{"_id", "d"}, {"v", 1}});
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(), 1u);
    json deletion = stored;
    deletion["_deleted"] = "YES";
    json written = write(deletion);
    EXPECT_EQ(generation(written), 2);
    EXPECT_FALSE(db->documentWithID("d"));
    EXPECT_TRUE(db->resultForView(kODBAllDocsViewName, false)->empty());
}

// Malformed input is reported with the same code as a conflict and must also leave at least one
// log line. The capture is made anew per case, so one case's log cannot satisfy another.
TEST_P(ODBLocalDatabaseTest, MalformedDocumentsAreRefused) {
    const std::pair<const char*, json> cases[] = {
        {"array", json::array({1, 2})},
        {"string", json("doc")},
        {"numeric _id", json{{"_id", 5}}},
        {"object _rev", json{{"_id", "a"}, {"_rev", json::object()}}},
        {"generation overflow", json{{"_id", "b"}, {"_rev", "9223372036854775807-x"}}},
        {"NaN member", json{{"_id", "c"}, {"v", std::nan("")}}},
    };
    for (const auto& [what, document] : cases) {
        SCOPED_TRACE(what);
        wntest::LogCapture log;
        ODBError error;
        EXPECT_FALSE(db->updateDocument(document, &error));
        EXPECT_EQ(error.code, kDocumentUpdateConflictError);
        EXPECT_FALSE(log.lines().empty());
    }
    ODBError error;
    EXPECT_FALSE(db->deleteDocument(json{{"_id", 1}, {"_rev", "1-x"}}, &error));
    EXPECT_FALSE(db->deleteDocument(json::array(), &error));
    EXPECT_EQ(db->documentCount(), 0u);
    // Nothing was partly stored: a refused document takes neither a key nor a sequence number.
    EXPECT_EQ(db->currentChangeSequenceNumber(), 0u);
}

TEST_P(ODBLocalDatabaseTest, BulkWriteStopsAtFirstConflictAndPostsOnce) {
    json existing = write(json{{"_id", "b"}, {"v", 0}});
    NotificationCounter notifications(db);
    // settle() gives a running total. The write came before the counter existed, but its
    // notification was still queued, so the total starts at 1.
    ASSERT_EQ(notifications.settle(), 1);  // the single write above

    ODBError error;
    std::vector<json> docs{json{{"_id", "a"}}, json{{"_id", "b"}, {"v", 1}} /* no _rev: conflict */,
                           json{{"_id", "c"}}};
    // The batch is not undone on failure: "a" stays written, "b" keeps its old content and "c" is
    // never reached. One notification is still posted for the part that was done.
    EXPECT_FALSE(db->updateDocuments(docs, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(db->documentWithID("a"));
    EXPECT_EQ(db->documentWithID("b"), existing);
    EXPECT_FALSE(db->documentWithID("c"));
    EXPECT_EQ(notifications.settle(), 2);

    // An empty batch succeeds and posts a notification too, taking the total from 2 to 3.
    EXPECT_TRUE(db->updateDocuments({}, &error));
    EXPECT_EQ(notifications.settle(), 3);

    std::vector<json> deletions{json{{"_id", "a"}, {"_rev", rev(*db->documentWithID("a"))}},
                                json{{"_id", "b"}, {"_rev", "1-bad"}}, json{{"_id", "c"}}};
    EXPECT_FALSE(db->deleteDocuments(deletions, &error));
    EXPECT_FALSE(db->documentWithID("a"));
    EXPECT_TRUE(db->documentWithID("b"));
    EXPECT_EQ(notifications.settle(), 4);

    // Single operations without notification, and postChangeNotification.
    EXPECT_TRUE(db->updateDocument(json{{"_id", "q"}}, false, nullptr));
    EXPECT_EQ(notifications.settle(), 4);
    db->postChangeNotification();
    EXPECT_EQ(notifications.settle(), 5);
}

TEST_P(ODBLocalDatabaseTest, NotificationIsQueuedEvenOnTheMainThread) {
    NotificationCounter notifications(db);
    // -1 means the block has not run yet; it has to differ from 0, the expected count.
    int seen = -1;
    platform::mainQueue().async([&] {
        write(json{{"_id", "m"}});
        seen = notifications.count();  // not delivered inside the write
    });
    // Waiting here also keeps the captured locals alive until the queued block has used them.
    EXPECT_TRUE(wntest::runMainUntil([&] { return seen != -1; }));
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(notifications.settle(), 1);
}

TEST_P(ODBLocalDatabaseTest, CompactionKeepsSequenceAndLiveVersions) {
    json a = write(json{{"_id", "a"}, {"v", 1}});
    json a2 = a;
    a2["v"] = 2;
    a2 = write(a2);
    json b = write(json{{"_id", "b"}});
    ASSERT_TRUE(db->deleteDocument(b));
    // "_deleted" of another value is not a deletion: the document stays.
    json c = write(json{{"_id", "c"}, {"_deleted", true}});
    EXPECT_EQ(db->documentWithID("c"), c);
    // Five accepted changes: "a" twice, "b" written and deleted, "c" once.
    const uint64_t sequence = db->currentChangeSequenceNumber();
    EXPECT_EQ(sequence, 5u);

    db->compact();
    // After compaction the live documents hold three versions, so the number cannot be recomputed
    // by counting what is left.
    EXPECT_EQ(db->currentChangeSequenceNumber(), sequence);
    auto keys = db->allKeys();
    // Sorted first, so the check does not depend on the order in which a store lists its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ODBStoreFactory::versions(db, "a").size(), 2u);
    EXPECT_EQ(db->documentWithID("a"), a2);
    EXPECT_EQ(db->documentCount(), 2u);

    // A compacted identifier is new again.
    EXPECT_EQ(generation(write(json{{"_id", "b"}})), 1);
}

TEST_P(ODBLocalDatabaseTest, SequenceAndChangeLog) {
    json a = write(json{{"_id", "a"}});
    write(json{{"_id", "b"}});
    a["x"] = 1;
    a = write(a);
    ASSERT_TRUE(db->deleteDocument(a));
    // One entry per accepted change in order, repeats included; the final "a" is the deletion.
    EXPECT_EQ(db->changeLog(), (std::vector<std::string>{"a", "b", "a", "a"}));
    EXPECT_EQ(db->currentChangeSequenceNumber(), 4u);
}

TEST_P(ODBLocalDatabaseTest, IdentityAndStubs) {
    auto other = stores.make("test");
    // The identifier belongs to the instance, not the name: both databases are called "test". Its
    // 36 characters are the length of a UUID with hyphens.
    EXPECT_NE(db->databaseID(), other->databaseID());
    EXPECT_EQ(db->databaseID().size(), 36u);
    EXPECT_EQ(db->name(), "test");
    EXPECT_FALSE(db->resultForView("nosuch", false));
    EXPECT_NE(db->description().find("test"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBLocalDatabaseTest, allStores(), storeName);

}  // namespace

namespace {

// A subclass that overrides nothing must throw std::logic_error naming the operation it lacks. The
// short calls are expected to report the full form's message, so a store that implements the full
// form serves them as well.
TEST(ODBLocalDatabase, StoreOperationsAreAbstract) {
    struct Bare : ODBLocalDatabase {
        Bare() : ODBLocalDatabase("bare") {}
    };
    auto db = std::make_shared<Bare>();
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { db->updateDocument(json::object()); },
         "implement updateDocument:postChangeNotification:error:"},
        {[&] { db->insertDocument(json::object(), false); },
         "implement insertDocument:postChangeNotification:"},
        {[&] { db->deleteDocument(json::object()); },
         "implement deleteDocument:postChangeNotification:error:"},
        {[&] { db->documentWithID("x"); }, "implement documentDataWithID"},
        {[&] { db->allKeys(); }, "implement allKeys"},
        {[&] { db->documentCount(); }, "implement documentCount"},
        {[&] { db->description(); }, "implement description"},
        {[&] { db->compact(); }, "implement compact"},
        {[&] { db->addViewWithName("v", nullptr, nullptr); }, "implement in subclass"},
    };
    for (const auto& [call, message] : cases) {
        try {
            call();
            // Reached only if the call returned normally; without it, an operation that silently
            // did nothing would pass.
            ADD_FAILURE() << message;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

}  // namespace
