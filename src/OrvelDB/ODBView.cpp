#include "OrvelDB/ODBView.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "OrvelDB/ODBLocalDatabase.h"
#include "platform/ParallelFor.h"
#include "platform/SystemLog.h"

namespace {

// The view mapping a document on this thread and where the document's rows
// go (set only while a map closure runs).
thread_local const ODBView* tMappingView = nullptr;
thread_local std::vector<ODBEmittedValue>* tEmittedRows = nullptr;

// Messages are handed to the view queue in batches of this many (and all at
// once at the next query), so a bulk write does not wake the queue per
// document.
constexpr size_t kInboxBatch = 1024;

class CurrentDocumentScope {
  public:
    CurrentDocumentScope(const ODBView& view, std::vector<ODBEmittedValue>& rows) {
        tMappingView = &view;
        tEmittedRows = &rows;
    }
    ~CurrentDocumentScope() {
        tMappingView = nullptr;
        tEmittedRows = nullptr;
    }
    CurrentDocumentScope(const CurrentDocumentScope&) = delete;
    CurrentDocumentScope& operator=(const CurrentDocumentScope&) = delete;
};

}  // namespace

ODBView::ODBView(std::string name, MapBlock map, ReduceBlock reduce)
    : name_(std::move(name)), map_(std::move(map)), reduce_(std::move(reduce)), queue_(name_) {}

ODBView::~ODBView() = default;

ODBView::ReduceBlock ODBView::standardReduceBlock() {
    return [](const std::string&, const std::vector<nlohmann::json>& values) {
        return nlohmann::json(static_cast<int32_t>(values.size()));
    };
}

void ODBView::setDatabase(std::weak_ptr<ODBLocalDatabase> database) {
    database_ = std::move(database);
    hasDatabase_ = true;
}

void ODBView::databaseDidInsertDocumentWithID(const std::string& documentID) {
    bool full;
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.emplace_back(false, documentID);
        ++sent_;
        full = inbox_.size() == kInboxBatch;
    }
    if (full) queue_.async([this] { drainInbox(); });
}

void ODBView::databaseDidDeleteDocumentWithID(const std::string& documentID) {
    bool full;
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.emplace_back(true, documentID);
        ++sent_;
        full = inbox_.size() == kInboxBatch;
    }
    if (full) queue_.async([this] { drainInbox(); });
}

void ODBView::drainInbox() {
    std::vector<std::pair<bool, std::string>> messages;
    {
        std::lock_guard lock(inboxMutex_);
        messages.swap(inbox_);
        drained_ = sent_;
    }
    for (auto& [deleted, id] : messages) {
        if (deleted) {
            updated_.erase(id);
            deleted_.insert(std::move(id));
        } else {
            updated_.insert(std::move(id));
        }
    }
}

bool ODBView::takePendingMessages() {
    drainInbox();
    return !updated_.empty() || !deleted_.empty();
}

std::unordered_set<std::string> ODBView::updatedDocumentIDs() {
    std::unordered_set<std::string> copy;
    queue_.sync([&] {
        drainInbox();
        copy = updated_;
    });
    return copy;
}

std::unordered_set<std::string> ODBView::deletedDocumentIDs() {
    std::unordered_set<std::string> copy;
    queue_.sync([&] {
        drainInbox();
        copy = deleted_;
    });
    return copy;
}

std::optional<ODBViewResult> ODBView::resultForStartKey(const std::optional<std::string>& startKey,
                                                        const std::optional<std::string>& endKey,
                                                        bool reduceEqualKeys) {
    std::optional<ODBViewResult> result;
    // Reduce closures run on the view queue only.
    if (!reduceEqualKeys && tryCurrentRows(startKey, endKey, result)) return result;
    queue_.sync([&] {
        std::unique_lock lock(rowsMutex_);
        result = resultOnViewQueue(startKey, endKey, reduceEqualKeys);
        // Up to date with what was taken from the inbox unless a pass left
        // changes pending (rows that could not be stored).
        if (updated_.empty() && deleted_.empty()) indexedThrough_ = drained_;
    });
    return result;
}

bool ODBView::tryCurrentRows(const std::optional<std::string>& startKey,
                             const std::optional<std::string>& endKey,
                             std::optional<ODBViewResult>& rows) {
    uint64_t sent;
    {
        std::lock_guard lock(inboxMutex_);
        sent = sent_;
    }
    // A message sent after the count was read belongs to a write that
    // overlaps this query, which may or may not see it.
    std::shared_lock lock(rowsMutex_);
    if (indexedThrough_ < sent) return false;
    return readCurrentRows(startKey, endKey, rows);
}

std::optional<ODBViewResult> ODBView::resultOnViewQueue(const std::optional<std::string>& startKey,
                                                        const std::optional<std::string>& endKey,
                                                        bool reduceEqualKeys) {
    if (takePendingMessages()) updateEmittedValues();
    auto keys = existingSortedKeysForStartKey(startKey, endKey);
    if (!reduceEqualKeys) return emittedValuesForExistingKeys(keys);
    if (!reduce_) {
        platform::systemLogf("no reduce block on view %s can't reduce!", name_.c_str());
        return std::nullopt;
    }
    return reducedEmittedValueForExistingKeys(keys, reduce_);
}

bool ODBView::readCurrentRows(const std::optional<std::string>&, const std::optional<std::string>&,
                              std::optional<ODBViewResult>&) {
    return false;
}

ODBViewResult ODBView::result() {
    return resultForStartKey(std::nullopt, std::nullopt, false).value();
}

ODBView::PendingChanges ODBView::updateEmittedValues() {
    if (!queue_.isCurrent()) throw std::logic_error("updateEmittedValues not invoked in viewQueue");
    // Take the sets first: the map closures run below, and whatever arrives
    // meanwhile waits for the next query.
    PendingChanges taken{std::move(updated_), std::move(deleted_)};
    deleted_.clear();
    updated_.clear();
    for (const auto& id : taken.deleted) removeValuesEmittedByDocumentWithID(id);
    if (!taken.updated.empty() && !hasDatabase_)
        throw std::logic_error("database not set for view");
    auto database = database_.lock();
    const std::vector<const std::string*> ids = [&] {
        std::vector<const std::string*> list;
        list.reserve(taken.updated.size());
        for (const auto& id : taken.updated) list.push_back(&id);
        return list;
    }();
    // A batch at a time: the texts read here, then parsed and mapped on
    // several threads, then the rows stored here, document by document in
    // the order taken (the store's order among keys depends on it). While
    // a batch is mapped, this thread reads the next one's texts and stores
    // the previous one's rows.
    struct Batch {
        size_t start = 0;
        size_t count = 0;
        std::vector<std::shared_ptr<const std::string>> texts;
        std::vector<std::vector<ODBEmittedValue>> rows;  // each document's
    };
    constexpr size_t kBatch = 4096;
    constexpr size_t kChunk = 64;
    const size_t helpers = std::max<size_t>(1, std::thread::hardware_concurrency()) - 1;
    auto read = [&](Batch& batch, size_t start) {
        batch.start = start;
        batch.count = std::min(kBatch, ids.size() - start);
        batch.rows.assign(batch.count, {});
        // The database going away leaves the documents without rows.
        if (database) {
            database->currentTextsWithIDs(std::span(ids).subspan(start, batch.count), batch.texts);
        } else {
            batch.texts.assign(batch.count, nullptr);
        }
    };
    auto map = [&](Batch& batch) {
        return std::make_unique<platform::BackgroundParallelFor>(
            batch.count, kChunk, helpers, [this, &batch, &ids](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    if (!batch.texts[i]) continue;
                    auto document = ODBLocalDatabase::documentFromData(*batch.texts[i]);
                    if (document) batch.rows[i] = mapDocument(*ids[batch.start + i], *document);
                }
            });
    };
    auto store = [&](Batch& batch) {
        for (size_t i = 0; i < batch.count; ++i) {
            const std::string& id = *ids[batch.start + i];
            removeValuesEmittedByDocumentWithID(id);
            for (auto& row : batch.rows[i]) insertValue(std::move(row), id);
        }
    };
    Batch batches[2];
    std::unique_ptr<platform::BackgroundParallelFor> mapping;  // of the current batch
    if (!ids.empty()) {
        read(batches[0], 0);
        mapping = map(batches[0]);
    }
    for (size_t start = 0, k = 0; start < ids.size(); start += kBatch, k ^= 1) {
        const bool more = start + kBatch < ids.size();
        if (more) read(batches[k ^ 1], start + kBatch);
        mapping->wait();
        mapping = more ? map(batches[k ^ 1]) : nullptr;
        store(batches[k]);
    }
    return taken;
}

void ODBView::keepPending(PendingChanges changes) {
    if (!queue_.isCurrent()) throw std::logic_error("keepPending not invoked in viewQueue");
    // Older than anything still pending: messages taken since only add to
    // the sets (a deletion then an insertion leaves an identifier in both,
    // and a pass removes before it maps).
    updated_.merge(changes.updated);
    deleted_.merge(changes.deleted);
}

void ODBView::gatherEmittedValuesFromDocumentWith(const std::string& documentID) {
    if (!hasDatabase_) throw std::logic_error("database not set for view");
    if (!queue_.isCurrent()) {
        throw std::logic_error("gatherEmittedValuesFromDocumentWith: not invoked in viewQueue");
    }
    auto database = database_.lock();
    if (!database) return;  // the database is going away
    auto document = database->documentWithID(documentID);
    if (!document) return;
    auto rows = mapDocument(documentID, *document);
    // Queries whose rows are up to date read them on their own threads.
    std::unique_lock lock(rowsMutex_);
    for (auto& row : rows) insertValue(std::move(row), documentID);
}

std::vector<ODBEmittedValue> ODBView::mapDocument(const std::string& documentID,
                                                  const nlohmann::json& document) {
    std::vector<ODBEmittedValue> rows;
    CurrentDocumentScope scope(*this, rows);
    try {
        map_(*this, document);
        return rows;
    } catch (const std::exception& e) {
        platform::systemLogf("view %s: mapping document %s failed (%s), document skipped",
                             name_.c_str(), documentID.c_str(), e.what());
    } catch (...) {
        platform::systemLogf("view %s: mapping document %s failed, document skipped", name_.c_str(),
                             documentID.c_str());
    }
    return {};  // no half-mapped document
}

void ODBView::emitValue(nlohmann::json value, const std::string& key) {
    if (tMappingView != this) {
        if (!queue_.isCurrent())
            throw std::logic_error("emitValue:forKey: not invoked in viewQueue");
        throw std::logic_error(
            "emitValue:forKey: invoked without a documentID defined for current thread");
    }
    if (value.is_discarded()) throw std::logic_error("Invalid parameter not satisfying: inValue");
    tEmittedRows->emplace_back(key, std::move(value));
}

std::vector<std::string> ODBView::existingSortedKeysForStartKey(const std::optional<std::string>&,
                                                                const std::optional<std::string>&) {
    throw std::logic_error("implement existingSortedKeysForStartKey:endKey: in subclass");
}

ODBViewResult ODBView::emittedValuesForExistingKeys(const std::vector<std::string>&) {
    throw std::logic_error("implement emittedValuesForExistingKeys: in subclass");
}

ODBViewResult ODBView::reducedEmittedValueForExistingKeys(const std::vector<std::string>&,
                                                          const ReduceBlock&) {
    throw std::logic_error("implement reducedEmittedValueForExistingKeys:usingBlock: in subclass");
}

void ODBView::removeValuesEmittedByDocumentWithID(const std::string&) {
    throw std::logic_error("implement removeValuesEmittedByDocumentWithID: in subclass");
}

void ODBView::insertValue(ODBEmittedValue, const std::string&) {
    throw std::logic_error("implement insertValue:emittedByWithDocumentID: in subclass");
}
