// The two local stores for the tests that must hold for both: the
// in-memory store and the SQLite-backed one (its files in a fresh folder).
// A suite runs on both with
//   INSTANTIATE_TEST_SUITE_P(Stores, Suite, allStores(), storeName);
// and its tests are named .../InMemory and .../SQLite.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBPersistentContext.h"
#include "OrvelDB/ODBPersistentDatabase.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "support/TestSupport.h"

enum class ODBStore { InMemory, SQLite };

inline std::string storeText(ODBStore store) {
    return store == ODBStore::InMemory ? "InMemory" : "SQLite";
}

// The name generator for INSTANTIATE_TEST_SUITE_P.
inline std::string storeName(const ::testing::TestParamInfo<ODBStore>& info) {
    return storeText(info.param);
}

// How GoogleTest prints the parameter (in listings and failure messages).
inline void PrintTo(ODBStore store, std::ostream* out) { *out << storeText(store); }

inline auto allStores() { return ::testing::Values(ODBStore::InMemory, ODBStore::SQLite); }

// Makes databases of one store; SQLite files go below a folder that lives
// as long as this object.
class ODBStoreFactory {
  public:
    explicit ODBStoreFactory(ODBStore store) : store_(store) {}

    ODBStore store() const { return store_; }
    const std::string& folder() const { return folder_.path(); }

    std::shared_ptr<ODBLocalDatabase> make(const std::string& name) {
        if (store_ == ODBStore::InMemory) return ODBInMemoryDatabase::databaseWithName(name);
        // One file per database object, as a fresh launch would have.
        auto db = ODBPersistentDatabase::databaseWithName(
            name, folder_.file(name + std::to_string(count_++) + ".sqlite"));
        EXPECT_TRUE(db) << "cannot make an SQLite database in " << folder_.path();
        return db;
    }

    // A fresh, empty local context of this store; an SQLite one keeps its
    // files in a folder of its own.
    std::unique_ptr<ODBLocalContext> makeContext() {
        if (store_ == ODBStore::InMemory) return std::make_unique<ODBInMemoryContext>();
        std::string dir = folder_.file("context" + std::to_string(count_++));
        std::filesystem::create_directories(dir);
        auto context = std::make_unique<ODBPersistentContext>();
        context->setBaseDir(dir);
        return context;
    }

    // The canonical texts of every stored version of a document, oldest
    // first.
    static std::vector<std::string> versions(const std::shared_ptr<ODBLocalDatabase>& db,
                                             const std::string& id) {
        std::vector<std::string> texts;
        if (auto* memory = dynamic_cast<ODBInMemoryDatabase*>(db.get())) {
            auto dict = memory->databaseDict();
            if (auto it = dict.find(id); it != dict.end()) texts = *it->second;
        } else if (auto* sqlite = dynamic_cast<ODBPersistentDatabase*>(db.get())) {
            for (const auto& version : sqlite->allDocumentVersionsWithID(id)) {
                texts.push_back(
                    ODBDatabase::jsonStringForObject(version).value_or("<no JSON form>"));
            }
        }
        return texts;
    }

  private:
    ODBStore store_;
    wntest::TempDir folder_;
    int count_ = 0;
};

// Counts change notifications of one database.
class NotificationCounter {
  public:
    explicit NotificationCounter(const std::shared_ptr<ODBDatabase>& db) : db_(db.get()) {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kODBDatabaseChangedNotification, db_, [this](const platform::Notification& n) {
                EXPECT_TRUE(platform::mainQueue().isCurrent());
                EXPECT_EQ(n.object.get(), db_);
                ++count_;
            });
    }
    int count() const { return count_; }
    ~NotificationCounter() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }

    // Runs the main queue until everything queued so far has run (the
    // database queues its notifications there), then returns the count.
    int settle() {
        std::atomic<bool> reached{false};
        platform::mainQueue().async([&] { reached = true; });
        EXPECT_TRUE(wntest::runMainUntil([&] { return reached.load(); }));
        return count_;
    }

  private:
    const void* db_;
    platform::NotificationCenter::Token token_;
    int count_ = 0;
};
