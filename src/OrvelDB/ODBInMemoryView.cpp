#include "OrvelDB/ODBInMemoryView.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "OrvelDB/QXKit/QXUnicode.h"

namespace {

// Case-insensitive order of view keys: Unicode default case folding (no
// locale tailoring, so every instance agrees), then code point order.
int compareCaseInsensitive(std::string_view a, std::string_view b) {
    // ASCII prefix: folding maps only A-Z there, and it decides as soon as
    // two folded ASCII characters differ.
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 0x80 || cb >= 0x80) break;
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (i == n) {
        // One is a prefix of the other (after folding); no character folds
        // to nothing, so the shorter one orders first.
        if (a.size() == b.size()) return 0;
        return a.size() < b.size() ? -1 : 1;
    }
    return QXUnicode::compareCaseInsensitive(a.substr(i), b.substr(i));
}

// Above this many keys added (or removed) at once, one pass over the whole
// key list beats a binary search per key.
constexpr size_t kOneByOneLimit = 32;

}  // namespace

ODBInMemoryView::ODBInMemoryView(std::string name, MapBlock map, ReduceBlock reduce)
    : ODBView(std::move(name), std::move(map), std::move(reduce)) {}

ODBInMemoryView::RowIndex ODBInMemoryView::poolRow(ODBEmittedValue row) {
    ++pooledRows_;
    if (freeRows_ != kNoRow) {
        const RowIndex index = freeRows_;
        PooledRow& place = pooled(index);
        freeRows_ = place.next;
        place.row = std::move(row);
        return index;
    }
    if (rowChunks_.empty() || rowChunks_.back().size() == rowChunks_.back().capacity()) {
        if (rowChunks_.size() >= (size_t{1} << (32 - kRowChunkBits)) - 1) {
            throw std::length_error("ODBInMemoryView: too many rows");
        }
        rowChunks_.emplace_back().reserve(size_t{1} << kRowChunkBits);
    }
    rowChunks_.back().push_back(PooledRow{std::move(row), kNoRow, kNoRow});
    return static_cast<RowIndex>(((rowChunks_.size() - 1) << kRowChunkBits) +
                                 rowChunks_.back().size() - 1);
}

void ODBInMemoryView::insertValue(ODBEmittedValue row, const std::string& documentID) {
    const KeyIndex key = keys_.tryEmplace(row.key()).first;
    const RowIndex index = poolRow(std::move(row));
    KeyRows& rows = rowsOf(key);
    if (rows.live == 0) {  // made, or its last row went since the last settle
        rows.order = ++keyCounter_;
        newKeys_.emplace_back(rows.order, key);
    }
    PooledRow& pooledRow = pooled(index);
    pooledRow.next = kNoRow;
    pooledRow.previous = rows.last;
    if (rows.last != kNoRow) {
        pooled(rows.last).next = index;
    } else {
        rows.first = index;
    }
    rows.last = index;
    ++rows.live;
    auto [document, made] = documents_.tryEmplace(documentID);
    DocumentRows& documentRows = documents_[document].value;
    if (made) {
        documentRows.first = DocumentRow{key, index};
        return;
    }
    if (!documentRows.more) documentRows.more = std::make_unique<std::vector<DocumentRow>>();
    documentRows.more->push_back(DocumentRow{key, index});
}

void ODBInMemoryView::removeValuesEmittedByDocumentWithID(const std::string& documentID) {
    if (!viewQueue().isCurrent()) {
        throw std::logic_error("removeValuesEmittedByDocumentWithID: not invoked in viewQueue");
    }
    const auto document = documents_.find(documentID);
    if (document == documents_.kNone) return;
    const DocumentRows& rows = documents_[document].value;
    removeRow(rows.first);
    if (rows.more) {
        for (const DocumentRow& row : *rows.more) removeRow(row);
    }
    documents_.erase(document);
}

void ODBInMemoryView::removeRow(const DocumentRow& documentRow) {
    KeyRows& rows = rowsOf(documentRow.key);
    PooledRow& row = pooled(documentRow.row);
    if (row.previous != kNoRow) {
        pooled(row.previous).next = row.next;
    } else {
        rows.first = row.next;
    }
    if (row.next != kNoRow) {
        pooled(row.next).previous = row.previous;
    } else {
        rows.last = row.previous;
    }
    ODBEmittedValue released = std::move(row.row);  // leaves the place empty
    row.next = freeRows_;
    freeRows_ = documentRow.row;
    if (--pooledRows_ == 0) {  // every row gone: the pool's memory too
        rowChunks_.clear();
        freeRows_ = kNoRow;
    }
    if (--rows.live == 0 && rows.listed && !rows.leaving) {
        rows.leaving = true;
        leavingKeys_.push_back(documentRow.key);
    }
}

void ODBInMemoryView::settleSortedKeys() {
    // Nothing written when settled: readers on other threads may be reading.
    if (settled()) return;
    // The keys to list, oldest first, and the emptied keys to erase.
    std::vector<KeyIndex> fresh;
    std::vector<KeyIndex> emptied;
    for (auto [order, key] : newKeys_) {
        const KeyRows& rows = rowsOf(key);
        if (rows.order != order) continue;  // emptied and made again later
        if (rows.live > 0) {
            fresh.push_back(key);
        } else if (!rows.leaving) {
            emptied.push_back(key);  // made and emptied since the last settle
        }
    }
    newKeys_.clear();
    auto less = [this](KeyIndex a, KeyIndex b) {
        return compareCaseInsensitive(keys_[a].key, keys_[b].key) < 0;
    };
    if (leavingKeys_.size() > kOneByOneLimit) {
        std::erase_if(sortedKeys_, [this](KeyIndex key) { return rowsOf(key).leaving; });
    } else {
        // Each key sits among its case variants, from its lower bound on.
        for (KeyIndex key : leavingKeys_) {
            auto at = std::lower_bound(sortedKeys_.begin(), sortedKeys_.end(), key, less);
            while (at != sortedKeys_.end() && *at != key) ++at;
            if (at != sortedKeys_.end()) sortedKeys_.erase(at);
        }
    }
    for (KeyIndex key : leavingKeys_) {
        KeyRows& rows = rowsOf(key);
        rows.listed = false;
        rows.leaving = false;
        // A key whose rows came back is fresh: it goes in again as a new key.
        if (rows.live == 0) emptied.push_back(key);
    }
    leavingKeys_.clear();
    for (KeyIndex key : emptied) keys_.erase(key);
    if (fresh.empty()) return;
    for (KeyIndex key : fresh) rowsOf(key).listed = true;
    if (fresh.size() <= kOneByOneLimit) {
        for (KeyIndex key : fresh) {
            sortedKeys_.insert(std::lower_bound(sortedKeys_.begin(), sortedKeys_.end(), key, less),
                               key);
        }
        return;
    }
    // Newest first, then a stable sort: among case variants the later key
    // stays in front; std::merge takes from the first range on ties, so new
    // keys also go in front of older variants.
    std::reverse(fresh.begin(), fresh.end());
    std::stable_sort(fresh.begin(), fresh.end(), less);
    if (sortedKeys_.empty()) {
        sortedKeys_ = std::move(fresh);
        return;
    }
    std::vector<KeyIndex> merged;
    merged.reserve(fresh.size() + sortedKeys_.size());
    std::merge(fresh.begin(), fresh.end(), sortedKeys_.begin(), sortedKeys_.end(),
               std::back_inserter(merged), less);
    sortedKeys_ = std::move(merged);
}

std::pair<size_t, size_t> ODBInMemoryView::sortedRange(
    const std::optional<std::string>& startKey, const std::optional<std::string>& endKey) const {
    // Lower bound of a key: the first listed key that does not order before it.
    auto lowerBound = [this](const std::string& key) {
        auto before = [this](KeyIndex listed, const std::string& k) {
            return compareCaseInsensitive(keys_[listed].key, k) < 0;
        };
        return static_cast<size_t>(
            std::lower_bound(sortedKeys_.begin(), sortedKeys_.end(), key, before) -
            sortedKeys_.begin());
    };
    size_t first = startKey ? lowerBound(*startKey) : 0;
    size_t end = sortedKeys_.size();
    if (endKey) {
        // Past every key that equals the end key by this view's order (its
        // case variants stand together there), so that [k, k] answers them.
        end = lowerBound(*endKey);
        while (end < sortedKeys_.size() &&
               compareCaseInsensitive(keys_[sortedKeys_[end]].key, *endKey) == 0)
            ++end;
    }
    if (end <= first) return {0, 0};
    return {first, end};
}

void ODBInMemoryView::appendRows(const KeyRows& rows, ODBViewResult& result) const {
    for (RowIndex row = rows.first; row != kNoRow; row = pooled(row).next) {
        result.push_back(pooled(row).row);
    }
}

std::vector<std::string> ODBInMemoryView::existingSortedKeysForStartKey(
    const std::optional<std::string>& startKey, const std::optional<std::string>& endKey) {
    settleSortedKeys();
    auto [first, end] = sortedRange(startKey, endKey);
    std::vector<std::string> keys;
    keys.reserve(end - first);
    for (size_t i = first; i < end; ++i) keys.push_back(keys_[sortedKeys_[i]].key);
    return keys;
}

bool ODBInMemoryView::readCurrentRows(const std::optional<std::string>& startKey,
                                      const std::optional<std::string>& endKey,
                                      std::optional<ODBViewResult>& rows) {
    if (!settled()) return false;  // the queue settles first
    auto [first, end] = sortedRange(startKey, endKey);
    size_t count = 0;
    for (size_t i = first; i < end; ++i) count += keys_[sortedKeys_[i]].value.live;
    ODBViewResult result;
    result.reserve(count);
    for (size_t i = first; i < end; ++i) appendRows(keys_[sortedKeys_[i]].value, result);
    rows = std::move(result);
    return true;
}

ODBViewResult ODBInMemoryView::emittedValuesForExistingKeys(const std::vector<std::string>& keys) {
    std::vector<KeyIndex> found;
    found.reserve(keys.size());
    size_t count = 0;
    for (const auto& key : keys) {
        const auto index = keys_.find(key);
        if (index == keys_.kNone) continue;
        found.push_back(index);
        count += keys_[index].value.live;
    }
    ODBViewResult result;
    result.reserve(count);
    for (KeyIndex key : found) appendRows(keys_[key].value, result);
    return result;
}

ODBViewResult ODBInMemoryView::reducedEmittedValueForExistingKeys(
    const std::vector<std::string>& keys, const ReduceBlock& reduce) {
    ODBViewResult result;
    std::vector<nlohmann::json> values;
    for (const auto& key : keys) {
        const auto found = keys_.find(key);
        if (found == keys_.kNone || keys_[found].value.live == 0) continue;
        values.clear();
        for (RowIndex row = keys_[found].value.first; row != kNoRow; row = pooled(row).next) {
            values.push_back(pooled(row).row.value());
        }
        result.emplace_back(key, reduce(key, values));
    }
    return result;
}

ODBInMemoryView::RowsByKey ODBInMemoryView::emittedValuesByKey() {
    settleSortedKeys();  // erases the keys left without rows
    RowsByKey copy;
    keys_.forEach([&](const auto& key) {
        auto& list = copy[key.key];
        for (RowIndex row = key.value.first; row != kNoRow; row = pooled(row).next) {
            list.push_back(pooled(row).row);
        }
    });
    return copy;
}

std::vector<std::string> ODBInMemoryView::sortedEmittedKeys() {
    settleSortedKeys();
    std::vector<std::string> keys;
    keys.reserve(sortedKeys_.size());
    for (KeyIndex key : sortedKeys_) keys.push_back(keys_[key].key);
    return keys;
}

std::unordered_map<std::string, std::vector<ODBEmittedValue>>
ODBInMemoryView::emittedValuesByDocument() const {
    std::unordered_map<std::string, std::vector<ODBEmittedValue>> copy;
    auto rowOf = [this](const DocumentRow& documentRow) { return pooled(documentRow.row).row; };
    documents_.forEach([&](const auto& document) {
        auto& list = copy[document.key];
        list.push_back(rowOf(document.value.first));
        if (document.value.more) {
            for (const auto& row : *document.value.more) list.push_back(rowOf(row));
        }
    });
    return copy;
}
