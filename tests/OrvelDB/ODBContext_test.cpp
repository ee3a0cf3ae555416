/*
 * Checks how a local context keeps its named databases, with the same tests run for each store
 * that allStores() yields. The fixture makes a new context for each test, so each one starts with
 * no databases and builds up its own through insert, look-up and drop. The stores share these
 * rules except for what a name holds when it is inserted again after a drop, where the test
 * branches on the store. Plain tests then cover the base classes, whose missing operations throw
 * std::logic_error rather than report an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "ODBStores.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBPersistentContext.h"

using nlohmann::json;

namespace {

// Both local contexts; the SQLite-backed one keeps its files in a fresh
// folder.
class ODBLocalContextTest : public ::testing::TestWithParam<ODBStore> {
  protected:
    ODBStoreFactory stores{GetParam()};
    std::unique_ptr<ODBLocalContext> contextPtr = stores.makeContext();
    // Members are made in the order declared, so the factory and contextPtr must stay above this
    // reference; destruction runs backwards, and the context goes before its factory.
    ODBLocalContext& context = *contextPtr;
};

TEST_P(ODBLocalContextTest, InsertDropAndLookUp) {
    EXPECT_TRUE(context.databaseNames().empty());
    EXPECT_FALSE(context.databaseWithName("songs"));

    ODBError error{"untouched", 99};
    ASSERT_TRUE(context.insertDatabaseWithName("songs", &error));
    auto first = context.localDatabaseWithName("songs");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "songs");
    ASSERT_TRUE(first->updateDocument(json{{"_id", "kept"}}));

    // A second insert of the name keeps the first database.
    EXPECT_FALSE(context.insertDatabaseWithName("songs", &error));
    EXPECT_EQ(context.databaseWithName("songs"), first);
    EXPECT_TRUE(context.databaseWithName("songs")->documentWithID("kept"));
    EXPECT_EQ(error.domain, "untouched");  // never set

    ASSERT_TRUE(context.insertDatabaseWithName("other"));
    auto names = context.databaseNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "songs"}));

    EXPECT_FALSE(context.dropDatabaseWithName("nosuch"));
    EXPECT_TRUE(context.dropDatabaseWithName("songs"));
    EXPECT_FALSE(context.databaseWithName("songs"));
    ASSERT_TRUE(context.insertDatabaseWithName("songs"));
    auto again = context.localDatabaseWithName("songs");
    // An ID belongs to one database object and not to its name, so it changes even where the old
    // file is opened again.
    EXPECT_NE(again->databaseID(), first->databaseID());
    if (GetParam() == ODBStore::InMemory) {
        EXPECT_EQ(again->documentCount(), 0u);
    } else {
        // Dropping removes nothing on disk: the new database opens the same
        // file, and its change log lists the versions found there.
        EXPECT_EQ(again->documentCount(), 1u);
        EXPECT_EQ(again->changeLog(), std::vector<std::string>{"kept"});
        EXPECT_EQ(again->resultForView(kODBAllDocsViewName, false)->size(), 1u);
    }
    // The dropped database still works for whoever holds it.
    EXPECT_TRUE(first->documentWithID("kept"));
}

// Looking for the name and adding it must be one step: if two of the eight threads both found it
// free, created would pass 1.
TEST_P(ODBLocalContextTest, ConcurrentInsertsOfOneNameMakeOneDatabase) {
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (context.insertDatabaseWithName("same")) ++created;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(context.databaseNames().size(), 1u);
}

TEST(ODBContext, AbstractOperations) {
    struct Bare : ODBContext {};
    Bare bare;
    try {
        bare.databaseNames();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "generic stub called");
    }
    EXPECT_THROW(bare.insertDatabaseWithName("x"), std::logic_error);

    struct NoStore : ODBLocalContext {};
    NoStore local;
    try {
        local.insertDatabaseWithName("x");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "implement createDatabaseWithName: in subclass");
    }
    // The exception must not leave the name registered without a database behind it.
    EXPECT_TRUE(local.databaseNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBLocalContextTest, allStores(), storeName);

}  // namespace
