// Several threads writing and querying one database at once: no write may
// be lost and nothing may deadlock. Also run under ThreadSanitizer
// (-DWN_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ODBStores.h"
#include "platform/NotificationCenter.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

class ODBConcurrency : public ::testing::TestWithParam<ODBStore> {};

TEST_P(ODBConcurrency, WritersAndReadersLoseNothing) {
    ODBStoreFactory stores(GetParam());
    auto db = stores.make("busy");
    db->addViewWithName(
        "by_writer",
        [](ODBView& view, const json& doc) {
            view.emitValue(doc["_id"], doc["writer"].get<std::string>());
        },
        ODBView::standardReduceBlock());

    constexpr int kWriters = 4;
    constexpr int kDocsPerWriter = 400;  // enough messages to fill the views' hand-over batches
    constexpr int kSharedUpdates = 100;
    db->updateDocument(json{{"_id", "counter"}, {"n", 0}, {"writer", "shared"}});

    std::atomic<bool> writing{true};
    std::atomic<int> counterWins{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::string writer = "w" + std::to_string(w);
            for (int i = 0; i < kDocsPerWriter; ++i) {
                std::string id = writer + "-" + std::to_string(i);
                ASSERT_TRUE(db->updateDocument(json{{"_id", id}, {"writer", writer}}));
                if (i % 10 == 0) {
                    // Every tenth one is deleted again, and every
                    // twentieth bulk-written back.
                    ASSERT_TRUE(db->deleteDocument(*db->documentWithID(id)));
                    if (i % 20 == 0) {
                        ASSERT_TRUE(db->updateDocuments({json{{"_id", id}, {"writer", writer}}}));
                    }
                }
            }
            // Read-modify-write of one shared document: a retry after each
            // conflict, so every increment lands exactly once.
            for (int i = 0; i < kSharedUpdates / kWriters;) {
                auto doc = *db->documentWithID("counter");
                doc["n"] = doc["n"].get<int>() + 1;
                ODBError error;
                if (db->updateDocument(doc, &error)) {
                    ++i;
                    ++counterWins;
                } else {
                    ASSERT_EQ(error.code, kDocumentUpdateConflictError);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (writing) {
                auto reduced = db->resultForView("by_writer", true);
                ASSERT_TRUE(reduced);
                auto all = db->resultForView(kODBAllDocsViewName, std::string("w0"),
                                             std::string("w9"), false);
                ASSERT_TRUE(all);
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writing = false;
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(counterWins, kSharedUpdates);
    EXPECT_EQ((*db->documentWithID("counter"))["n"], kSharedUpdates);

    // Per writer: every document written, a tenth deleted, half of those back.
    constexpr int kDeleted = kDocsPerWriter / 10;
    constexpr int kBack = kDocsPerWriter / 20;
    auto reduced = db->resultForView("by_writer", true);
    ASSERT_TRUE(reduced);
    ASSERT_EQ(reduced->size(), static_cast<size_t>(kWriters + 1));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ((*reduced)[static_cast<size_t>(w + 1)].key(), "w" + std::to_string(w));
        EXPECT_EQ((*reduced)[static_cast<size_t>(w + 1)].value(),
                  kDocsPerWriter - kDeleted + kBack);
    }
    const uint64_t versions = 1 + kWriters * (kDocsPerWriter + kDeleted + kBack) + kSharedUpdates;
    EXPECT_EQ(db->currentChangeSequenceNumber(), versions);
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(),
              1u + kWriters * (kDocsPerWriter - kDeleted + kBack));

    // Let the queued change notifications run before the database goes.
    platform::mainQueue().drain();
}

// A query answered on the calling thread from rows already up to date must
// still see every write that returned before it: each writer finds its own
// document right after writing it and misses it right after deleting it,
// while readers keep the rows up to date with everyone else's writes.
TEST_P(ODBConcurrency, AQueryAfterAWriteSeesIt) {
    ODBStoreFactory stores(GetParam());
    auto db = stores.make("fresh");
    db->addViewWithName(
        "by_name",
        [](ODBView& view, const json& doc) {
            view.emitValue(doc["_id"], doc["name"].get<std::string>());
        },
        nullptr);
    constexpr int kWriters = 3;
    constexpr int kRounds = 60;
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            // Counted down however the writer ends, a failed assertion too.
            std::shared_ptr<void> done(nullptr, [&](void*) { --writersLeft; });
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                auto stored = db->updateDocument(json{{"_id", name}, {"name", name}});
                ASSERT_TRUE(stored);
                auto rows = db->resultForView("by_name", name, name, false);
                ASSERT_TRUE(rows);
                ASSERT_EQ(rows->size(), 1u) << name;
                EXPECT_EQ((*rows)[0].value(), name);
                ASSERT_TRUE(db->deleteDocument(*stored));
                EXPECT_TRUE(db->resultForView("by_name", name, name, false)->empty()) << name;
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (writersLeft > 0) ASSERT_TRUE(db->resultForView("by_name", false));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(db->resultForView("by_name", false)->empty());
    platform::mainQueue().drain();
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBConcurrency, allStores(), storeName);

}  // namespace

namespace {

// A write never waits for a view queue: with the view queue stuck inside a
// map closure, writes, deletions and bulk writes still finish.
TEST(ODBConcurrency, WritesDoNotWaitForABusyViewQueue) {
    auto db = ODBInMemoryDatabase::databaseWithName("stuck");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    db->addViewWithName(
        "slow",
        [&](ODBView& view, const json& doc) {
            if (first.exchange(false)) {
                entered.set_value();
                released.wait();
            }
            view.emitValue(1, doc["_id"].get<std::string>());
        },
        nullptr);
    ASSERT_TRUE(db->updateDocument(json{{"_id", "first"}}));
    auto query = std::async(std::launch::async, [&] { return db->resultForView("slow", false); });
    entered.get_future().wait();  // the view queue is now busy

    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            auto stored = db->updateDocument(json{{"_id", "d" + std::to_string(i)}});
            if (!stored || (i % 2 == 0 && !db->deleteDocument(*stored))) return false;
        }
        return db->updateDocuments({json{{"_id", "bulk"}}});
    });
    // A deadlock would keep this from ever becoming ready.
    ASSERT_EQ(writes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(writes.get());

    release.set_value();
    EXPECT_EQ(query.get()->size(), 1u);  // indexed before the writes arrived
    EXPECT_EQ(db->resultForView("slow", false)->size(), 1u + 25u + 1u);
    platform::mainQueue().drain();
}

}  // namespace

namespace {

// Many writes with no query in between: the views take the messages over in
// batches while the writers go on, and the next query sees every document.
TEST(ODBConcurrency, ManyWritesBeforeTheFirstQuery) {
    auto db = ODBInMemoryDatabase::databaseWithName("many");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<json> docs;
            for (int i = 0; i < kPerThread; ++i)
                docs.push_back(json{{"_id", std::to_string(t) + "-" + std::to_string(i)}});
            ASSERT_TRUE(db->updateDocuments(docs));
        });
    }
    for (auto& t : threads) t.join();
    auto view = db->viewWithName(kODBAllDocsViewName);
    EXPECT_EQ(view->updatedDocumentIDs().size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(view->result().size(), static_cast<size_t>(kThreads * kPerThread));
    platform::mainQueue().drain();
}

}  // namespace
