// The view store of the in-memory database: rows kept in memory, indexed by
// key for queries and by emitting document for removal.
//
// Key order is case-insensitive (Unicode default case folding, code point
// order); keys that differ only in case stand next to each other, the one
// stored later in front. The members below change only on the view queue,
// rows lock held (see ODBView); a query whose rows are up to date reads
// them on its own thread, the lock held shared, once the key list is
// settled (every query's work on the view queue settles it).
#pragma once

#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "OrvelDB/ODBView.h"

class ODBInMemoryView final : public ODBView {
  public:
    // The rows of one key, in the order they were stored.
    using KeyRows = std::list<ODBEmittedValue>;
    using RowsByKey = std::unordered_map<std::string, KeyRows>;

    ODBInMemoryView(std::string name, MapBlock map, ReduceBlock reduce);

    std::vector<std::string> existingSortedKeysForStartKey(
        const std::optional<std::string>& startKey,
        const std::optional<std::string>& endKey) override;
    ODBViewResult emittedValuesForExistingKeys(const std::vector<std::string>& keys) override;
    ODBViewResult reducedEmittedValueForExistingKeys(const std::vector<std::string>& keys,
                                                     const ReduceBlock& reduce) override;
    void removeValuesEmittedByDocumentWithID(const std::string& documentID) override;
    void insertValue(ODBEmittedValue row, const std::string& documentID) override;

    // The keys of a range of a key list sorted in this view's order: from
    // the first key that does not order before the start key (or the
    // beginning) through the last key that does not order after the end key
    // (or to the end without an end key). Both bounds take every case
    // variant of their key, so [k, k] gives exactly the keys equal to k in
    // this order. Empty when the end lies before the start.
    static std::vector<std::string> subarrayFromSortedKeys(
        const std::vector<std::string>& sortedKeys, const std::optional<std::string>& startKey,
        const std::optional<std::string>& endKey);
    // For each key in order, its rows in stored order.
    static ODBViewResult flattenEmittedValues(const RowsByKey& rowsByKey,
                                              const std::vector<std::string>& keys);
    // For each key in order that has rows: (key, reduce(key, its values)).
    static ODBViewResult reduceEmittedValues(const RowsByKey& rowsByKey,
                                             const std::vector<std::string>& keys,
                                             const ReduceBlock& reduce);

  protected:
    bool readCurrentRows(const std::optional<std::string>& startKey,
                         const std::optional<std::string>& endKey,
                         std::optional<ODBViewResult>& rows) override;

  public:
    // ---- Accessors, view queue only ----
    const RowsByKey& emittedValuesByKey() const { return emittedValuesByKey_; }
    // Exactly the keys of emittedValuesByKey, in key order.
    const std::vector<std::string>& sortedEmittedKeys();
    // The rows each document emitted, in emission order.
    std::unordered_map<std::string, std::vector<ODBEmittedValue>> emittedValuesByDocument() const;

  private:
    struct DocumentRow {
        KeyRows* rows;  // the key's list inside emittedValuesByKey_ (node-stable)
        KeyRows::iterator position;
    };

    // Brings sortedEmittedKeys_ in line with the keys added and removed
    // since the last call. A few new keys go in one by one by binary search;
    // a large batch (a first indexing) is sorted once and merged, which
    // gives the same order: later keys in front of case variants.
    void settleSortedKeys();

    RowsByKey emittedValuesByKey_;
    std::vector<std::string> sortedEmittedKeys_;
    std::unordered_map<std::string, std::vector<DocumentRow>> emittedValuesByDocument_;

    // Keys made since the last settle, with the order they were made in.
    std::unordered_map<std::string, uint64_t> newKeys_;
    uint64_t keyCounter_ = 0;
    // Keys of sortedEmittedKeys_ whose last row went since the last settle.
    std::unordered_set<std::string> removedKeys_;
};
