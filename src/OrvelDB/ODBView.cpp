#include "OrvelDB/ODBView.h"

#include <algorithm>
#include <stdexcept>

#include "OrvelDB/ODBLocalDatabase.h"
#include "platform/ParallelFor.h"
#include "platform/SystemLog.h"

namespace {

// The document being mapped on this thread (the view queue's thread).
thread_local const std::string* tCurrentDocumentID = nullptr;

// Messages are handed to the view queue in batches of this many (and all at
// once at the next query), so a bulk write does not wake the queue per
// document.
constexpr size_t kInboxBatch = 1024;

class CurrentDocumentScope {
  public:
    explicit CurrentDocumentScope(const std::string& id) { tCurrentDocumentID = &id; }
    ~CurrentDocumentScope() { tCurrentDocumentID = nullptr; }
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
    // A batch at a time: the texts read here, parsed on several threads,
    // then mapped one by one on this queue, in the order taken.
    constexpr size_t kBatch = 1024;
    constexpr size_t kChunk = 64;
    constexpr size_t kHelpers = 3;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<nlohmann::json>> documents;
    for (size_t start = 0; start < ids.size(); start += kBatch) {
        const size_t count = std::min(kBatch, ids.size() - start);
        texts.assign(count, std::nullopt);
        documents.assign(count, std::nullopt);
        if (database) {
            for (size_t i = 0; i < count; ++i)
                texts[i] = database->documentDataWithID(*ids[start + i]);
            platform::parallelFor(count, kChunk, kHelpers, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    if (texts[i]) documents[i] = ODBLocalDatabase::documentFromData(*texts[i]);
                }
            });
        }
        for (size_t i = 0; i < count; ++i) {
            const std::string& id = *ids[start + i];
            removeValuesEmittedByDocumentWithID(id);
            // The database going away leaves the documents without rows.
            if (documents[i]) mapDocument(id, *documents[i]);
        }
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
    mapDocument(documentID, *document);
}

void ODBView::mapDocument(const std::string& documentID, const nlohmann::json& document) {
    CurrentDocumentScope scope(documentID);
    try {
        map_(*this, document);
    } catch (const std::exception& e) {
        platform::systemLogf("view %s: mapping document %s failed (%s), document skipped",
                             name_.c_str(), documentID.c_str(), e.what());
        removeValuesEmittedByDocumentWithID(documentID);  // no half-mapped document
    } catch (...) {
        platform::systemLogf("view %s: mapping document %s failed, document skipped", name_.c_str(),
                             documentID.c_str());
        removeValuesEmittedByDocumentWithID(documentID);
    }
}

void ODBView::emitValue(nlohmann::json value, const std::string& key) {
    if (!queue_.isCurrent()) throw std::logic_error("emitValue:forKey: not invoked in viewQueue");
    if (value.is_discarded()) throw std::logic_error("Invalid parameter not satisfying: inValue");
    if (!tCurrentDocumentID) {
        throw std::logic_error(
            "emitValue:forKey: invoked without a documentID defined for current thread");
    }
    insertValue(ODBEmittedValue(key, std::move(value)), *tCurrentDocumentID);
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
