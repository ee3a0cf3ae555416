// Several threads writing and querying one database at once: no write may
// be lost and nothing may deadlock. Also run under ThreadSanitizer
// (-DWN_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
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
    constexpr int kDocsPerWriter = 150;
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

    // Per writer: 150 written, 15 deleted, 8 of them back.
    auto reduced = db->resultForView("by_writer", true);
    ASSERT_TRUE(reduced);
    ASSERT_EQ(reduced->size(), static_cast<size_t>(kWriters + 1));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ((*reduced)[static_cast<size_t>(w + 1)].key(), "w" + std::to_string(w));
        EXPECT_EQ((*reduced)[static_cast<size_t>(w + 1)].value(), kDocsPerWriter - 15 + 8);
    }
    const uint64_t versions = 1 + kWriters * (kDocsPerWriter + 15 + 8) + kSharedUpdates;
    EXPECT_EQ(db->currentChangeSequenceNumber(), versions);
    EXPECT_EQ(db->resultForView(kODBAllDocsViewName, false)->size(),
              1u + kWriters * (kDocsPerWriter - 15 + 8));

    // Let the queued change notifications run before the database goes.
    platform::mainQueue().drain();
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBConcurrency,
                         ::testing::Values(ODBStore::InMemory, ODBStore::SQLite), storeName);

}  // namespace
