#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "ODBStores.h"
#include "OrvelDB/ODBInMemoryView.h"
#include "OrvelDB/ODBPersistentView.h"
#include "OrvelDB/ODBSQLite.h"
#include "OrvelDB/VXArrayExtensions/VXSortedInsert.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// Each document lists the keys it emits in "keys"; the value is its "_id".
class ODBViewFixture : public ::testing::Test {
  protected:
    explicit ODBViewFixture(ODBStore store) : stores(store) {}

    ODBStoreFactory stores;
    std::shared_ptr<ODBLocalDatabase> db = stores.make("views");
    std::atomic<int> mapCalls{0};
    std::shared_ptr<ODBView> view = db->addViewWithName(
        "by_key",
        [this](ODBView& v, const json& doc) {
            ++mapCalls;
            for (const auto& key : doc.value("keys", json::array()))
                v.emitValue(doc["_id"], key.get<std::string>());
        },
        ODBView::standardReduceBlock());

    json put(const std::string& id, std::vector<std::string> keys) {
        json doc{{"_id", id}, {"keys", keys}};
        if (auto current = db->documentWithID(id)) doc["_rev"] = (*current)["_rev"];
        auto stored = db->updateDocument(doc);
        EXPECT_TRUE(stored);
        return *stored;
    }
    // Writes and indexes at once, so the storing order is the call order
    // (documents indexed in one batch are stored in no particular order).
    void putIndexed(const std::string& id, std::vector<std::string> keys) {
        put(id, std::move(keys));
        db->resultForView("by_key", false);
    }
    void remove(const std::string& id) { EXPECT_TRUE(db->deleteDocument(*db->documentWithID(id))); }

    // "key=value" of each row.
    static std::vector<std::string> rows(const std::optional<ODBViewResult>& result) {
        std::vector<std::string> out;
        if (!result) return {"<none>"};
        for (const auto& row : *result) {
            out.push_back(
                row.key() + "=" +
                (row.value().is_string() ? row.value().get<std::string>() : row.value().dump()));
        }
        return out;
    }
    std::vector<std::string> query(std::optional<std::string> start, std::optional<std::string> end,
                                   bool reduce = false) {
        return rows(db->resultForView("by_key", start, end, reduce));
    }
    using V = std::vector<std::string>;

    // The rows in the SQLite-backed view's file, counted through a
    // connection of its own (-1 when the file cannot be read).
    int64_t rowsInViewFile() {
        auto* persistent = dynamic_cast<ODBPersistentView*>(view.get());
        if (!persistent) return -1;
        ODBSQLiteConnection connection;
        ODBSQLiteStatement count;
        if (connection.open(persistent->databaseFilePath()) != kODBSQLiteOK ||
            connection.prepare("SELECT COUNT(*) FROM emitted_values", count) != kODBSQLiteOK ||
            count.step() != ODBSQLiteStatement::Step::Row) {
            return -1;
        }
        return count.columnInt64(0);
    }
};

// What both kinds of view do alike, run against each store.
class ODBViewTest : public ODBViewFixture, public ::testing::WithParamInterface<ODBStore> {
  protected:
    ODBViewTest() : ODBViewFixture(GetParam()) {}
};

// The in-memory view's own key order and range rule.
class ODBInMemoryViewTest : public ODBViewFixture {
  protected:
    ODBInMemoryViewTest() : ODBViewFixture(ODBStore::InMemory) {}
};

TEST_P(ODBViewTest, IndexesLazilyAtTheNextQuery) {
    put("d1", {"a"});
    put("d2", {"b"});
    EXPECT_EQ(mapCalls, 0);
    EXPECT_EQ(view->updatedDocumentIDs(), (std::unordered_set<std::string>{"d1", "d2"}));
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"a=d1", "b=d2"}));
    EXPECT_EQ(mapCalls, 2);
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"a=d1", "b=d2"}));
    EXPECT_EQ(mapCalls, 2);

    // A view added later indexes the documents already stored.
    std::atomic<int> lateCalls{0};
    db->addViewWithName(
        "late",
        [&](ODBView& v, const json& doc) {
            ++lateCalls;
            v.emitValue(1, doc["_id"].get<std::string>());
        },
        nullptr);
    EXPECT_EQ(lateCalls, 0);
    EXPECT_EQ(db->resultForView("late", false)->size(), 2u);
    EXPECT_EQ(lateCalls, 2);
}

TEST_P(ODBViewTest, AllDocs) {
    json a = put("a", {});
    json b = put("b", {});
    put("c", {});
    remove("c");
    auto result = db->resultForView(kODBAllDocsViewName, false);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].key(), "a");
    EXPECT_EQ((*result)[0].value(), json({{"_rev", a["_rev"]}}));
    EXPECT_EQ((*result)[1].value(), json({{"_rev", b["_rev"]}}));
    EXPECT_EQ(rows(db->resultForView(kODBAllDocsViewName, true)), (V{"a=1", "b=1"}));
}

TEST_F(ODBInMemoryViewTest, CaseInsensitiveKeyOrder) {
    put("d1", {"b"});
    put("d2", {"A"});
    put("d3", {"c"});
    put("d4", {"\xC3\xA9lan"});  // élan
    put("d5", {"Eagle"});
    put("d6", {"\xC3\x89mile"});  // Émile
    put("d7", {"zebra"});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"A=d2", "b=d1", "c=d3", "Eagle=d5", "zebra=d7",
                                                    "\xC3\xA9lan=d4", "\xC3\x89mile=d6"}));
}

TEST_F(ODBInMemoryViewTest, RangeRuleWithCaseVariants) {
    putIndexed("d1", {"abc"});
    putIndexed("d2", {"ABC"});  // stored later: in front of "abc"
    put("d3", {"b"});
    put("d4", {"a"});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"a=d4", "ABC=d2", "abc=d1", "b=d3"}));
    struct Case {
        std::optional<std::string> start, end;
        V expected;
    };
    const Case cases[] = {
        // An exact range gives every key equal to it in the view's order,
        // whichever spelling was stored later.
        {"abc", "abc", {"ABC=d2", "abc=d1"}},
        {"ABC", "ABC", {"ABC=d2", "abc=d1"}},
        {"Abc", "aBC", {"ABC=d2", "abc=d1"}},
        {"abc", std::nullopt, {"ABC=d2", "abc=d1", "b=d3"}},  // start takes every case variant
        {"b", "b", {"b=d3"}},
        {std::nullopt, "ab", {"a=d4"}},  // an end key that is not stored
        {"aa", "az", {"ABC=d2", "abc=d1"}},
        {"b", "a", {}},                                             // start after end
        {std::nullopt, "B", {"a=d4", "ABC=d2", "abc=d1", "b=d3"}},  // and so does the end
        {"abd", "abd", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.value_or("-") + ".." + c.end.value_or("-"));
        EXPECT_EQ(query(c.start, c.end), c.expected);
    }
}

// The expected key order for ASCII keys stored in this order: distinct keys
// by case-folded text, a later key in front of an earlier case variant.
std::vector<std::string> sortedLikeTheView(const std::vector<std::string>& stored) {
    std::vector<std::string> keys;
    for (const auto& k : stored) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    auto fold = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::reverse(keys.begin(), keys.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return keys;
}

TEST_F(ODBInMemoryViewTest, LargeBatchesKeepTheSameKeyOrder) {
    // One document emits many keys in a known order (so the storing order is
    // known); a later key goes in front of its case variants.
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) {
        std::string k = "k" + std::to_string(i % 20);
        if (i >= 20) k[0] = 'K';
        if (i >= 40) k += "x";
        keys.push_back(k);
        keys.push_back(i % 2 ? "Q" + std::to_string(i) : "q" + std::to_string(i));
    }
    keys.push_back("k3");  // already emitted: a second row, not a second key
    const std::vector<std::string> expected = sortedLikeTheView(keys);

    auto keysOf = [](const std::optional<ODBViewResult>& result) {
        std::vector<std::string> out;
        for (const auto& row : *result) {
            if (out.empty() || out.back() != row.key()) out.push_back(row.key());
        }
        return out;
    };
    put("all", keys);
    EXPECT_EQ(keysOf(db->resultForView("by_key", false)), expected);

    // Rewritten with every other key: many keys leave and come back at once.
    std::vector<std::string> half;
    for (size_t i = 0; i < keys.size(); i += 2) half.push_back(keys[i]);
    putIndexed("all", half);
    EXPECT_EQ(keysOf(db->resultForView("by_key", false)), sortedLikeTheView(half));

    // The same keys arriving a few at a time, with queries in between.
    auto db2 = ODBInMemoryDatabase::databaseWithName("small");
    db2->addViewWithName("by_key", view->mapBlock(), nullptr);
    for (size_t i = 0; i < keys.size(); i += 3) {
        std::vector<std::string> some(keys.begin() + i,
                                      keys.begin() + std::min(i + 3, keys.size()));
        ASSERT_TRUE(db2->updateDocument(json{{"_id", "p" + std::to_string(i)}, {"keys", some}}));
        db2->resultForView("by_key", false);
    }
    EXPECT_EQ(keysOf(db2->resultForView("by_key", false)), expected);

    // A few documents go: their keys leave one by one.
    std::vector<std::string> left;
    for (size_t i = 0; i < keys.size(); i += 3) {
        std::string id = "p" + std::to_string(i);
        if (i % 9 == 0) {
            ASSERT_TRUE(db2->deleteDocument(*db2->documentWithID(id)));
            db2->resultForView("by_key", false);
        } else {
            left.insert(left.end(), keys.begin() + i, keys.begin() + std::min(i + 3, keys.size()));
        }
    }
    EXPECT_EQ(keysOf(db2->resultForView("by_key", false)), sortedLikeTheView(left));
}

TEST_P(ODBViewTest, Reduce) {
    putIndexed("d1", {"x", "x"});  // two rows under one key from one document
    putIndexed("d2", {"x"});
    put("d3", {"y"});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"x=d1", "x=d1", "x=d2", "y=d3"}));
    EXPECT_EQ(query(std::nullopt, std::nullopt, true), (V{"x=3", "y=1"}));
    EXPECT_EQ(query("y", "y", true), (V{"y=1"}));

    // A reduce closure of its own gets the key and all of its values.
    db->addViewWithName("joined", view->mapBlock(),
                        [](const std::string& key, const std::vector<json>& values) {
                            std::vector<std::string> ids;
                            for (const auto& v : values) ids.push_back(v.get<std::string>());
                            std::sort(ids.begin(), ids.end());  // indexed in one batch: any order
                            std::string all = key + ":";
                            for (const auto& id : ids) all += id;
                            return json(all);
                        });
    EXPECT_EQ(rows(db->resultForView("joined", true)), (V{"x=x:d1d1d2", "y=y:d3"}));

    // Without a reduce closure: one log line, and no result from the
    // in-memory view, the unreduced rows from the SQLite-backed one.
    db->addViewWithName("plain", view->mapBlock(), nullptr);
    wntest::LogCapture log;
    if (GetParam() == ODBStore::InMemory) {
        EXPECT_FALSE(db->resultForView("plain", true));
    } else {
        auto unreduced = rows(db->resultForView("plain", true));
        std::sort(unreduced.begin(),
                  unreduced.end());  // indexed in one batch: any order within a key
        EXPECT_EQ(unreduced, (V{"x=d1", "x=d1", "x=d2", "y=d3"}));
    }
    EXPECT_TRUE(log.contains("no reduce block on view plain can't reduce!"));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(db->resultForView("plain", false)->size(), 4u);
}

TEST_P(ODBViewTest, RowsFollowChangesAndDeletions) {
    putIndexed("d1", {"shared", "own"});
    putIndexed("d2", {"shared"});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"own=d1", "shared=d1", "shared=d2"}));

    put("d1", {"new"});  // rewritten: its old rows go
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"new=d1", "shared=d2"}));
    put("d1", {});  // emits nothing now
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"shared=d2"}));
    remove("d2");  // the last row of "shared"
    EXPECT_EQ(query(std::nullopt, std::nullopt), V{});
    if (auto* store = dynamic_cast<ODBInMemoryView*>(view.get())) {
        view->viewQueue().sync([&] {
            EXPECT_TRUE(store->emittedValuesByKey().empty());
            EXPECT_TRUE(store->sortedEmittedKeys().empty());
            EXPECT_TRUE(store->emittedValuesByDocument().empty());
        });
    } else {
        EXPECT_EQ(rowsInViewFile(), 0);
    }

    // Written then deleted before a query: only removed. Deleted then
    // written again: mapped again.
    put("d3", {"gone"});
    remove("d3");
    put("d4", {"back"});
    remove("d4");
    put("d4", {"again"});
    EXPECT_EQ(query(std::nullopt, std::nullopt), (V{"again=d4"}));
}

TEST_P(ODBViewTest, AThrowingMapClosureSkipsOnlyItsDocument) {
    db->addViewWithName(
        "fragile",
        [](ODBView& v, const json& doc) {
            v.emitValue(doc["_id"], "k");  // emitted before the throw: must not stay
            if (doc.value("boom", false)) throw std::runtime_error("cannot map");
        },
        nullptr);
    put("d1", {});
    db->updateDocument(json{{"_id", "bad"}, {"boom", true}});
    put("d2", {});
    // One key: rows of documents indexed together come in any order.
    auto sortedRows = [&] {
        auto result = rows(db->resultForView("fragile", false));
        std::sort(result.begin(), result.end());
        return result;
    };
    wntest::LogCapture log;
    EXPECT_EQ(sortedRows(), (V{"k=d1", "k=d2"}));
    EXPECT_TRUE(log.contains("view fragile: mapping document bad failed (cannot map)"));

    // The view goes on: the mended document and later ones are indexed.
    auto bad = db->documentWithID("bad").value();
    bad["boom"] = false;
    db->updateDocument(bad);
    put("d3", {});
    EXPECT_EQ(sortedRows(), (V{"k=bad", "k=d1", "k=d2", "k=d3"}));
}

// A pass over more documents than one batch maps them on several threads:
// every document exactly once, each one's rows kept together with it, the
// documents that fail alone left out, and a rewrite in the same pass as the
// rest replaces the old rows.
TEST_P(ODBViewTest, LargePassesMapEveryDocumentOnce) {
    constexpr int kCount = 10000;
    std::atomic<int> calls{0};
    db->addViewWithName(
        "wide",
        [&](ODBView& v, const json& doc) {
            ++calls;
            const int n = doc["n"].get<int>();
            v.emitValue(doc["_id"], "g" + std::to_string(n % 7));
            if (n % 1000 == 999) throw std::runtime_error("unmappable");
            v.emitValue(n, "n" + std::to_string(n));
        },
        ODBView::standardReduceBlock());
    std::vector<json> docs;
    for (int i = 0; i < kCount; ++i)
        docs.push_back(json{{"_id", "d" + std::to_string(i)}, {"n", i}});
    ASSERT_TRUE(db->updateDocuments(docs));

    // Per group: the documents that map without failing.
    auto expectedGroups = [&](int count) {
        std::vector<std::string> groups;
        for (int g = 0; g < 7; ++g) {
            int members = 0;
            for (int n = g; n < count; n += 7) members += n % 1000 != 999;
            groups.push_back("g" + std::to_string(g) + "=" + std::to_string(members));
        }
        return groups;
    };
    wntest::LogCapture log;
    EXPECT_EQ(rows(db->resultForView("wide", "g", "g~", true)), expectedGroups(kCount));
    EXPECT_EQ(calls.load(), kCount);
    EXPECT_TRUE(log.contains("view wide: mapping document d4999 failed (unmappable)"));
    for (int n : {0, 4096, 5000, 9998}) {
        std::string key = "n" + std::to_string(n);
        EXPECT_EQ(rows(db->resultForView("wide", key, key, false)),
                  (V{key + "=" + std::to_string(n)}));
    }
    EXPECT_EQ(rows(db->resultForView("wide", "n999", "n999", false)), V{});

    // Rewritten, each document its n shifted: old rows go, new ones come.
    std::vector<json> rewritten;
    for (int i = 0; i < kCount; ++i) {
        auto doc = db->documentWithID("d" + std::to_string(i)).value();
        doc["n"] = i + 1;
        rewritten.push_back(doc);
    }
    ASSERT_TRUE(db->updateDocuments(rewritten));
    EXPECT_EQ(rows(db->resultForView("wide", "n0", "n0", false)), V{});
    EXPECT_EQ(rows(db->resultForView("wide", "n10000", "n10000", false)), (V{"n10000=10000"}));
    auto all = db->resultForView("wide", false);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), size_t(2 * (kCount - kCount / 1000)));  // two rows per mapped document
    EXPECT_EQ(calls.load(), 2 * kCount);
}

TEST_P(ODBViewTest, GatheringADocumentWhileQueriesReadTheRows) {
    constexpr int kDocuments = 50, kGathers = 400;
    for (int i = 0; i < kDocuments; ++i) put("d" + std::to_string(i), {"k" + std::to_string(i)});
    ASSERT_EQ(query(std::nullopt, std::nullopt).size(), size_t(kDocuments));
    // Queries read the rows (on their own threads where the store lets
    // them) while the view queue adds rows of documents mapped again.
    std::atomic<bool> done{false};
    std::atomic<int> badCounts{0};
    std::thread reader([&] {
        while (!done) {
            auto rows = db->resultForView("by_key", false);
            if (!rows || rows->size() < size_t(kDocuments) ||
                rows->size() > size_t(kDocuments + kGathers))
                ++badCounts;
        }
    });
    for (int i = 0; i < kGathers; ++i) {
        view->viewQueue().sync([&] {
            view->gatherEmittedValuesFromDocumentWith("d" + std::to_string(i % kDocuments));
        });
    }
    done = true;
    reader.join();
    EXPECT_EQ(badCounts, 0);
    // Each gathering added the document's row once more.
    EXPECT_EQ(query(std::nullopt, std::nullopt).size(), size_t(kDocuments + kGathers));
    EXPECT_EQ(query("k7", "k7"), V(1 + kGathers / kDocuments, "k7=d7"));
}

TEST_P(ODBViewTest, AMapClosureMayReadDocumentsThroughATextReader) {
    // Every document has two versions; a map closure reads them through
    // one reader shared by every mapping thread.
    constexpr int kDocuments = 3000;
    std::vector<json> documents;
    for (int i = 0; i < kDocuments; ++i) documents.push_back({{"_id", "d" + std::to_string(i)}});
    ASSERT_TRUE(db->updateDocuments(documents));
    documents.clear();
    for (int i = 0; i < kDocuments; ++i) {
        auto current = db->documentWithID("d" + std::to_string(i));
        ASSERT_TRUE(current);
        (*current)["second"] = true;
        documents.push_back(*current);
    }
    ASSERT_TRUE(db->updateDocuments(documents));
    ODBLocalDatabase::DocumentTextReader reader = db->replicationTextReader();
    db->addViewWithName(
        "histories",
        [&reader](ODBView& v, const json& doc) {
            const std::string id = doc["_id"];
            std::vector<std::string_view> texts;
            reader(id, texts);
            bool whole = texts.size() == 2;
            for (auto text : texts) {
                auto version = json::parse(text, nullptr, false);
                whole = whole && version.is_object() && version.value("_id", "") == id;
            }
            v.emitValue(whole ? "whole" : std::to_string(texts.size()) + " texts, not all " + id,
                        id);
        },
        nullptr);
    auto rows = db->resultForView("histories", false);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), size_t(kDocuments));
    size_t whole = 0;
    json firstBroken;
    for (const auto& row : *rows) {
        if (row.value() == "whole") {
            ++whole;
        } else if (firstBroken.is_null()) {
            firstBroken = row.value();
        }
    }
    EXPECT_EQ(whole, size_t(kDocuments)) << firstBroken;
}

TEST_P(ODBViewTest, ProgrammingErrors) {
    EXPECT_THROW(view->emitValue(1, "k"), std::logic_error);
    try {
        view->viewQueue().sync([&] { view->emitValue(1, "k"); });
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "emitValue:forKey: invoked without a documentID defined for current thread");
    }
    EXPECT_THROW(view->removeValuesEmittedByDocumentWithID("d"), std::logic_error);

    ODBView bare(
        "bare", [](ODBView&, const json&) {}, nullptr);
    try {
        bare.result();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "implement existingSortedKeysForStartKey:endKey: in subclass");
    }
}

TEST_F(ODBInMemoryViewTest, EmittedValueDictionary) {
    ODBEmittedValue row("k", json{{"a", 1}});
    EXPECT_EQ(row.dictionary(), (json{{"key", "k"}, {"value", {{"a", 1}}}}));
    auto back = ODBEmittedValue::emittedValueWithDictionary(row.dictionary());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key(), "k");
    EXPECT_EQ(back->value(), row.value());
    EXPECT_FALSE(ODBEmittedValue::emittedValueWithDictionary(json{{"key", 3}}));
    EXPECT_FALSE(ODBEmittedValue::emittedValueWithDictionary(json::array()));
}

INSTANTIATE_TEST_SUITE_P(Stores, ODBViewTest, allStores(), storeName);

int compareInts(const int& a, const int& b, void* context) {
    ++*static_cast<int*>(context);
    return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(VXSortedInsert, LowerBoundInsertion) {
    struct Case {
        std::vector<int> array;
        int object;
        size_t index;
    };
    const Case cases[] = {
        {{}, 5, 0},        {{1, 3, 5}, 0, 0}, {{1, 3, 5}, 9, 3}, {{1, 3, 3, 3, 5}, 3, 1},
        {{1, 3, 5}, 4, 2},
    };
    for (const auto& c : cases) {
        int comparisons = 0;
        EXPECT_EQ(VXSortedInsert::indexForInsertingObjectSortedUsingFunction(
                      c.array, c.object, compareInts, &comparisons),
                  c.index);
        EXPECT_LE(comparisons, 3);
        auto array = c.array;
        EXPECT_EQ(VXSortedInsert::insertObject(array, c.object, [](int a, int b) { return a - b; }),
                  c.index);
        EXPECT_TRUE(std::is_sorted(array.begin(), array.end()));
        EXPECT_EQ(array.size(), c.array.size() + 1);
    }

    // Descriptors: the first that finds a difference decides.
    using P = std::pair<int, int>;
    std::vector<VXSortedInsert::SortDescriptor<P>> byFirstThenSecond{
        [](const P& a, const P& b) { return a.first - b.first; },
        [](const P& a, const P& b) { return a.second - b.second; }};
    std::vector<P> pairs{{1, 1}, {1, 5}, {2, 0}};
    EXPECT_EQ(VXSortedInsert::insertObjectSortedUsingDescriptors(pairs, P{1, 3}, byFirstThenSecond),
              1u);
    EXPECT_EQ(VXSortedInsert::indexForInsertingObjectSortedUsingDescriptors(pairs, P{2, 0}, {}),
              0u);
    EXPECT_EQ(pairs, (std::vector<P>{{1, 1}, {1, 3}, {1, 5}, {2, 0}}));
}

}  // namespace
