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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelDB/ODBFlatStringMap.h"
#include "OrvelDB/ODBView.h"

class ODBInMemoryView final : public ODBView {
  public:
    // The rows of each key, in the order they were stored.
    using RowsByKey = std::unordered_map<std::string, std::vector<ODBEmittedValue>>;

    ODBInMemoryView(std::string name, MapBlock map, ReduceBlock reduce);

    std::vector<std::string> existingSortedKeysForStartKey(
        const std::optional<std::string>& startKey,
        const std::optional<std::string>& endKey) override;
    ODBViewResult emittedValuesForExistingKeys(const std::vector<std::string>& keys) override;
    ODBViewResult reducedEmittedValueForExistingKeys(const std::vector<std::string>& keys,
                                                     const ReduceBlock& reduce) override;
    void removeValuesEmittedByDocumentWithID(const std::string& documentID) override;
    void insertValue(ODBEmittedValue row, const std::string& documentID) override;

  protected:
    bool readCurrentRows(const std::optional<std::string>& startKey,
                         const std::optional<std::string>& endKey,
                         std::optional<ODBViewResult>& rows) override;

  public:
    // ---- Snapshots of the stored rows, view queue only ----
    RowsByKey emittedValuesByKey();
    // Exactly the keys of emittedValuesByKey, in key order.
    std::vector<std::string> sortedEmittedKeys();
    // The rows each document emitted, in emission order.
    std::unordered_map<std::string, std::vector<ODBEmittedValue>> emittedValuesByDocument() const;

  private:
    // Every stored row sits in a pool of chunks that never move (rows are
    // made in bulk, so a row costs 24 bytes and no allocation of its own);
    // the rows of a key are linked in storing order. A removed row's place
    // is released and reused.
    using RowIndex = uint32_t;
    static constexpr RowIndex kNoRow = UINT32_MAX;
    struct PooledRow {
        ODBEmittedValue row;  // empty in a free place
        RowIndex next;        // the key's next row; in a free place, the next free one
        RowIndex previous;
    };
    struct KeyRows {
        RowIndex first = kNoRow;
        RowIndex last = kNoRow;
        uint32_t live = 0;     // rows of the key
        uint64_t order = 0;    // when the key was last made (keyCounter_)
        bool listed = false;   // in sortedKeys_
        bool leaving = false;  // listed, and goes at the next settle
    };
    // A key's index in keys_ stays valid until the key is erased (only
    // settleSortedKeys erases, the keys left without rows).
    using KeyIndex = ODBFlatStringMap<KeyRows>::Index;

    struct DocumentRow {
        KeyIndex key;
        RowIndex row;
    };
    // Most documents emit one row: it is kept inline.
    struct DocumentRows {
        DocumentRow first;
        std::unique_ptr<std::vector<DocumentRow>> more;
    };

    // Brings sortedKeys_ in line with the keys made and emptied since the
    // last call, and erases the emptied ones. A few new keys go in one by
    // one by binary search; a large batch (a first indexing) is sorted once
    // and merged, which gives the same order: later keys in front of case
    // variants. Writes nothing when settled.
    void settleSortedKeys();
    bool settled() const { return newKeys_.empty() && leavingKeys_.empty(); }
    void removeRow(const DocumentRow& documentRow);
    // The listed keys of a range: from the first that does not order before
    // the start key through the last that does not order after the end key;
    // both bounds take every case variant of their key. Empty when the end
    // lies before the start.
    std::pair<size_t, size_t> sortedRange(const std::optional<std::string>& startKey,
                                          const std::optional<std::string>& endKey) const;
    void appendRows(const KeyRows& rows, ODBViewResult& result) const;
    // The key's value in keys_ by index.
    KeyRows& rowsOf(KeyIndex key) { return keys_[key].value; }

    static constexpr unsigned kRowChunkBits = 12;
    PooledRow& pooled(RowIndex row) {
        return rowChunks_[row >> kRowChunkBits][row & ((1u << kRowChunkBits) - 1)];
    }
    const PooledRow& pooled(RowIndex row) const {
        return rowChunks_[row >> kRowChunkBits][row & ((1u << kRowChunkBits) - 1)];
    }
    // A place in the pool for the row, linked to nothing.
    RowIndex poolRow(ODBEmittedValue row);

    ODBFlatStringMap<KeyRows> keys_;
    std::vector<KeyIndex> sortedKeys_;
    ODBFlatStringMap<DocumentRows> documents_;
    // Each chunk reserved at its full size, so that rows never move.
    std::vector<std::vector<PooledRow>> rowChunks_;
    RowIndex freeRows_ = kNoRow;  // the first free place
    size_t pooledRows_ = 0;       // rows in the pool

    // Keys made (or refilled after their last row went) since the last
    // settle, with their order; an entry whose order is no longer the key's
    // is stale.
    std::vector<std::pair<uint64_t, KeyIndex>> newKeys_;
    uint64_t keyCounter_ = 0;
    // Listed keys whose last row went since the last settle.
    std::vector<KeyIndex> leavingKeys_;
};
