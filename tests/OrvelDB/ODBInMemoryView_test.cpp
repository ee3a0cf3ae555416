// The in-memory view's row store against a plain model of what it must
// answer, under long random sequences of documents mapped, remapped and
// deleted, with queries in between and batches both small and large.
#include "OrvelDB/ODBInMemoryView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "OrvelDB/QXKit/QXUnicode.h"

using nlohmann::json;

namespace {

// What the store holds, kept the plain way: every row with its place in the
// storing order, and when each key last got a row while it had none.
class RowModel {
  public:
    struct Row {
        uint64_t sequence;
        std::string key, documentID;
        json value;
    };

    void remove(const std::string& documentID) {
        std::erase_if(rows_, [&](const Row& row) { return row.documentID == documentID; });
    }
    void insert(const std::string& key, const std::string& documentID, const json& value) {
        if (rowsOf(key) == 0) made_[key] = ++counter_;
        rows_.push_back(Row{++counter_, key, documentID, value});
    }

    // Distinct keys by case-insensitive order, a later-made key in front of
    // its case variants.
    std::vector<std::string> sortedKeys() const {
        std::vector<std::string> keys;
        for (const auto& row : rows_) {
            if (std::find(keys.begin(), keys.end(), row.key) == keys.end()) keys.push_back(row.key);
        }
        std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
            int c = QXUnicode::compareCaseInsensitive(a, b);
            return c != 0 ? c < 0 : made_.at(a) > made_.at(b);
        });
        return keys;
    }
    std::vector<std::string> rowsInKeyOrder(const std::vector<std::string>& keys) const {
        std::vector<std::string> out;
        for (const auto& key : keys) {
            for (const auto& row : rows_) {
                if (row.key == key) out.push_back(row.key + "=" + row.value.dump());
            }
        }
        return out;
    }
    std::map<std::string, std::vector<std::string>> byKey() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& row : rows_) out[row.key].push_back(row.value.dump());
        return out;
    }
    std::map<std::string, std::vector<std::string>> byDocument() const {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& row : rows_)
            out[row.documentID].push_back(row.key + "=" + row.value.dump());
        return out;
    }

  private:
    size_t rowsOf(const std::string& key) const {
        return static_cast<size_t>(
            std::count_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; }));
    }
    std::vector<Row> rows_;
    std::map<std::string, uint64_t> made_;
    uint64_t counter_ = 0;
};

std::vector<std::string> texts(const ODBViewResult& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.key() + "=" + row.value().dump());
    return out;
}

// Case variants (ASCII and not) and plain keys, so that variants come and
// go while others stay; enough of them that a batch makes and empties more
// keys than are settled one by one.
const std::vector<std::string>& keyPool() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> all = {"\xC3\xA9lan", "\xC3\x89lan", "\xC3\x89LAN"};
        for (int i = 0; i < 40; ++i) {
            all.push_back("k" + std::to_string(i));
            if (i % 2 == 0) all.push_back("K" + std::to_string(i));
            if (i % 5 == 0) all.push_back("k" + std::to_string(i) + "X");
        }
        return all;
    }();
    return keys;
}

class ODBInMemoryViewRowsTest : public ::testing::TestWithParam<unsigned> {
  protected:
    static constexpr int kDocuments = 100;
    ODBInMemoryView view{"rows", nullptr, ODBView::standardReduceBlock()};
    RowModel model;
    std::mt19937 random{GetParam()};
    int made = 0;

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

    // Maps a document again (its old rows go first) or deletes it.
    void change() {
        const std::string id = "d" + std::to_string(below(kDocuments));
        view.removeValuesEmittedByDocumentWithID(id);
        model.remove(id);
        if (below(5) == 0) return;  // deleted
        const size_t rows = below(4);
        for (size_t i = 0; i < rows; ++i) {
            const std::string& key = keyPool()[below(keyPool().size())];
            const json value = id + "#" + std::to_string(++made);
            view.insertValue(ODBEmittedValue(key, value), id);
            model.insert(key, id, value);
        }
    }

    // Everything the store answers, on its queue, against the model.
    void checkOnQueue() {
        const auto keys = model.sortedKeys();
        ASSERT_EQ(view.existingSortedKeysForStartKey(std::nullopt, std::nullopt), keys);
        EXPECT_EQ(view.sortedEmittedKeys(), keys);
        EXPECT_EQ(texts(view.emittedValuesForExistingKeys(keys)), model.rowsInKeyOrder(keys));
        std::vector<std::string> reduced;
        const auto rowsByKey = model.byKey();
        for (const auto& key : keys) {
            reduced.push_back(key + "=" + std::to_string(rowsByKey.at(key).size()));
        }
        EXPECT_EQ(texts(view.reducedEmittedValueForExistingKeys(keys, view.reduceBlock())),
                  reduced);

        std::map<std::string, std::vector<std::string>> byKey;
        for (const auto& [key, rows] : view.emittedValuesByKey()) {
            byKey[key];  // a key without rows must not be there
            for (const auto& row : rows) byKey[key].push_back(row.value().dump());
        }
        EXPECT_EQ(byKey, model.byKey());
        std::map<std::string, std::vector<std::string>> byDocument;
        for (const auto& [id, rows] : view.emittedValuesByDocument()) {
            byDocument[id] = texts(rows);
        }
        EXPECT_EQ(byDocument, model.byDocument());
    }

    // A range query from another thread: read there when the store is
    // settled, on the queue otherwise.
    void checkRange() {
        const std::string& key = keyPool()[below(keyPool().size())];
        std::vector<std::string> keys;
        for (const auto& k : model.sortedKeys()) {
            if (QXUnicode::compareCaseInsensitive(k, key) == 0) keys.push_back(k);
        }
        EXPECT_EQ(texts(*view.resultForStartKey(key, key, false)), model.rowsInKeyOrder(keys))
            << "key " << key;
        EXPECT_EQ(texts(view.result()), model.rowsInKeyOrder(model.sortedKeys()));
    }
};

TEST_P(ODBInMemoryViewRowsTest, AnswersLikeTheModel) {
    for (int round = 0; round < 150; ++round) {
        // Batches of one to a few hundred changes between queries: keys
        // settle one by one and all at once; now and then every document
        // goes, and many keys with them.
        const size_t changes = below(4) == 0 ? 50 + below(300) : 1 + below(6);
        view.viewQueue().sync([&] {
            if (below(10) == 0) {
                for (int d = 0; d < kDocuments; ++d) {
                    view.removeValuesEmittedByDocumentWithID("d" + std::to_string(d));
                    model.remove("d" + std::to_string(d));
                }
            }
            for (size_t i = 0; i < changes; ++i) change();
        });
        if (round % 2 == 0) checkRange();  // may find the store unsettled
        view.viewQueue().sync([&] { checkOnQueue(); });
        checkRange();
        if (HasFailure()) FAIL() << "round " << round;
    }
    // Everything deleted: nothing left anywhere.
    view.viewQueue().sync([&] {
        for (int d = 0; d < kDocuments; ++d) {
            view.removeValuesEmittedByDocumentWithID("d" + std::to_string(d));
            model.remove("d" + std::to_string(d));
        }
        checkOnQueue();
        EXPECT_TRUE(view.emittedValuesByKey().empty());
        EXPECT_TRUE(view.emittedValuesByDocument().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, ODBInMemoryViewRowsTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
