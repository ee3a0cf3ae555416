#include "OrvelDB/ODBInMemoryView.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "OrvelDB/VXArrayExtensions/VXSortedInsert.h"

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

void ODBInMemoryView::insertValue(ODBEmittedValue row, const std::string& documentID) {
    auto [entry, made] = emittedValuesByKey_.try_emplace(row.key());
    if (made) newKeys_[row.key()] = ++keyCounter_;
    KeyRows& rows = entry->second;
    rows.push_back(std::move(row));
    emittedValuesByDocument_[documentID].push_back(DocumentRow{&rows, std::prev(rows.end())});
}

void ODBInMemoryView::removeValuesEmittedByDocumentWithID(const std::string& documentID) {
    if (!viewQueue().isCurrent()) {
        throw std::logic_error("removeValuesEmittedByDocumentWithID: not invoked in viewQueue");
    }
    auto document = emittedValuesByDocument_.find(documentID);
    if (document == emittedValuesByDocument_.end()) return;
    for (const DocumentRow& row : document->second) {
        if (row.rows->size() > 1) {
            row.rows->erase(row.position);
            continue;
        }
        std::string key = row.position->key();
        emittedValuesByKey_.erase(key);
        if (newKeys_.erase(key) == 0) removedKeys_.insert(std::move(key));
    }
    emittedValuesByDocument_.erase(document);
}

void ODBInMemoryView::settleSortedKeys() {
    // Nothing written when settled: readers on other threads may be reading.
    if (removedKeys_.empty() && newKeys_.empty()) return;
    if (removedKeys_.size() > kOneByOneLimit) {
        std::erase_if(sortedEmittedKeys_,
                      [this](const std::string& k) { return removedKeys_.count(k) > 0; });
    } else {
        // Each key sits among its case variants, from its lower bound on.
        for (const auto& key : removedKeys_) {
            size_t at = VXSortedInsert::indexForInsertingObject(sortedEmittedKeys_, key,
                                                                compareCaseInsensitive);
            while (at < sortedEmittedKeys_.size() && sortedEmittedKeys_[at] != key) ++at;
            if (at < sortedEmittedKeys_.size()) {
                sortedEmittedKeys_.erase(sortedEmittedKeys_.begin() +
                                         static_cast<std::ptrdiff_t>(at));
            }
        }
    }
    removedKeys_.clear();
    if (newKeys_.empty()) return;
    std::vector<std::pair<uint64_t, std::string>> fresh;
    fresh.reserve(newKeys_.size());
    for (auto& [key, order] : newKeys_) fresh.emplace_back(order, key);
    newKeys_.clear();
    std::sort(fresh.begin(), fresh.end());
    if (fresh.size() <= kOneByOneLimit) {
        for (auto& entry : fresh) {
            VXSortedInsert::insertObject(sortedEmittedKeys_, std::move(entry.second),
                                         compareCaseInsensitive);
        }
        return;
    }
    // Newest first, then a stable sort: among case variants the later key
    // stays in front; std::merge takes from the first range on ties, so new
    // keys also go in front of older variants.
    std::vector<std::string> keys;
    keys.reserve(fresh.size());
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) keys.push_back(std::move(it->second));
    auto less = [](const std::string& a, const std::string& b) {
        return compareCaseInsensitive(a, b) < 0;
    };
    std::stable_sort(keys.begin(), keys.end(), less);
    std::vector<std::string> merged;
    merged.reserve(keys.size() + sortedEmittedKeys_.size());
    std::merge(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()),
               std::make_move_iterator(sortedEmittedKeys_.begin()),
               std::make_move_iterator(sortedEmittedKeys_.end()), std::back_inserter(merged), less);
    sortedEmittedKeys_ = std::move(merged);
}

const std::vector<std::string>& ODBInMemoryView::sortedEmittedKeys() {
    settleSortedKeys();
    return sortedEmittedKeys_;
}

std::vector<std::string> ODBInMemoryView::existingSortedKeysForStartKey(
    const std::optional<std::string>& startKey, const std::optional<std::string>& endKey) {
    return subarrayFromSortedKeys(sortedEmittedKeys(), startKey, endKey);
}

bool ODBInMemoryView::readCurrentRows(const std::optional<std::string>& startKey,
                                      const std::optional<std::string>& endKey,
                                      std::optional<ODBViewResult>& rows) {
    if (!removedKeys_.empty() || !newKeys_.empty()) return false;  // the queue settles first
    rows = flattenEmittedValues(emittedValuesByKey_,
                                subarrayFromSortedKeys(sortedEmittedKeys_, startKey, endKey));
    return true;
}

ODBViewResult ODBInMemoryView::emittedValuesForExistingKeys(const std::vector<std::string>& keys) {
    return flattenEmittedValues(emittedValuesByKey_, keys);
}

ODBViewResult ODBInMemoryView::reducedEmittedValueForExistingKeys(
    const std::vector<std::string>& keys, const ReduceBlock& reduce) {
    return reduceEmittedValues(emittedValuesByKey_, keys, reduce);
}

std::vector<std::string> ODBInMemoryView::subarrayFromSortedKeys(
    const std::vector<std::string>& sortedKeys, const std::optional<std::string>& startKey,
    const std::optional<std::string>& endKey) {
    size_t first = startKey ? VXSortedInsert::indexForInsertingObject(sortedKeys, *startKey,
                                                                      compareCaseInsensitive)
                            : 0;
    size_t end = sortedKeys.size();
    if (endKey) {
        // Past every key that equals the end key by this view's order (its
        // case variants stand together there), so that [k, k] answers them.
        end = VXSortedInsert::indexForInsertingObject(sortedKeys, *endKey, compareCaseInsensitive);
        while (end < sortedKeys.size() && compareCaseInsensitive(sortedKeys[end], *endKey) == 0)
            ++end;
    }
    if (end <= first) return {};
    return std::vector<std::string>(sortedKeys.begin() + static_cast<std::ptrdiff_t>(first),
                                    sortedKeys.begin() + static_cast<std::ptrdiff_t>(end));
}

ODBViewResult ODBInMemoryView::flattenEmittedValues(const RowsByKey& rowsByKey,
                                                    const std::vector<std::string>& keys) {
    ODBViewResult result;
    for (const auto& key : keys) {
        auto rows = rowsByKey.find(key);
        if (rows == rowsByKey.end()) continue;
        result.insert(result.end(), rows->second.begin(), rows->second.end());
    }
    return result;
}

ODBViewResult ODBInMemoryView::reduceEmittedValues(const RowsByKey& rowsByKey,
                                                   const std::vector<std::string>& keys,
                                                   const ReduceBlock& reduce) {
    ODBViewResult result;
    std::vector<nlohmann::json> values;
    for (const auto& key : keys) {
        auto rows = rowsByKey.find(key);
        if (rows == rowsByKey.end() || rows->second.empty()) continue;
        values.clear();
        for (const auto& row : rows->second) values.push_back(row.value());
        result.emplace_back(key, reduce(key, values));
    }
    return result;
}

std::unordered_map<std::string, std::vector<ODBEmittedValue>>
ODBInMemoryView::emittedValuesByDocument() const {
    std::unordered_map<std::string, std::vector<ODBEmittedValue>> copy;
    for (const auto& [id, rows] : emittedValuesByDocument_) {
        auto& list = copy[id];
        for (const auto& row : rows) list.push_back(*row.position);
    }
    return copy;
}
