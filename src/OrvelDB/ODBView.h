// A map/reduce view of one local database, indexed lazily.
//
// A write only tells the view which document identifiers changed
// (databaseDidInsertDocumentWithID / databaseDidDeleteDocumentWithID, which
// never wait); the next query maps those documents again before it answers.
// All indexing runs on the view's own serial queue (named after the view);
// the pending sets are touched only there, and the rows change only there,
// with the rows lock held exclusively; a pass maps its documents on several
// threads (the view queue's and helpers of the global queue), then stores
// their rows on the view queue. A query sees every write whose
// message was sent before it: an unreduced query finding the rows up to
// date with every message sent so far reads them on the calling thread,
// the rows lock held shared; any other query waits for the view queue,
// which indexes first. A map closure may run on any of those threads, for
// several documents at once: it reads nothing but the document it is given
// (no state shared between calls unless it is thread-safe) and must not
// query its own view; a document whose closure throws is logged and
// skipped, the others indexed.
//
// Row storage belongs to the two kinds of view (in memory, SQLite); calling
// a storage operation of ODBView itself throws std::logic_error
// "implement <operation> in subclass".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "OrvelDB/ODBDatabase.h"
#include "OrvelDB/ODBEmittedValue.h"
#include "OrvelDB/ODBHTTPReply.h"
#include "platform/Queue.h"

class ODBLocalDatabase;

class ODBView {
  public:
    // Called once per current document; emits rows with view.emitValue.
    using MapBlock = std::function<void(ODBView& view, const nlohmann::json& document)>;
    // Folds the values of one key into one value.
    using ReduceBlock = std::function<nlohmann::json(const std::string& key,
                                                     const std::vector<nlohmann::json>& values)>;

    // `reduce` may be empty (a view without reduce).
    ODBView(std::string name, MapBlock map, ReduceBlock reduce);
    virtual ~ODBView();
    ODBView(const ODBView&) = delete;
    ODBView& operator=(const ODBView&) = delete;

    // The number of values of the key, as a 32-bit integer.
    static ReduceBlock standardReduceBlock();

    // Any thread but the view queue's map closures. Brings the rows up to
    // date, then returns the rows of the key range (no bound when nullopt);
    // with reduce, one row per key with the reduce closure's result, or
    // nothing and a system-log line "no reduce block on view <name> can't
    // reduce!" when the view has no reduce closure.
    std::optional<ODBViewResult> resultForStartKey(const std::optional<std::string>& startKey,
                                                   const std::optional<std::string>& endKey,
                                                   bool reduceEqualKeys);
    // Every row, unreduced.
    ODBViewResult result();

    // The database service's view query (ODBViewHTTP.cpp). `query` is the
    // request's query text without "?": "startkey" and "endkey" (unescaped)
    // bound the range, "group" equal to "true" in any case reduces. Reply
    // {"total_rows:": n, "rows": [{"key", "value"}...]}; no rows when the
    // query gives nothing. Any thread but the view queue.
    ODBHTTPReply httpResponseForURI(const std::string& query);

    // For map closures only (on the thread mapping a document of this view):
    // adds a row of the mapped document. Otherwise std::logic_error.
    void emitValue(nlohmann::json value, const std::string& key);

    // Any thread, never waits: queues the change for the next query.
    void databaseDidInsertDocumentWithID(const std::string& documentID);
    void databaseDidDeleteDocumentWithID(const std::string& documentID);

    const std::string& name() const { return name_; }
    const MapBlock& mapBlock() const { return map_; }
    const ReduceBlock& reduceBlock() const { return reduce_; }

    // The indexed database: a reference that does not keep it alive. Set by
    // the database when it adds the view, before any use.
    std::shared_ptr<ODBLocalDatabase> database() const { return database_.lock(); }
    void setDatabase(std::weak_ptr<ODBLocalDatabase> database);

    // Snapshots of the pending sets, read on the view queue (waits for it).
    std::unordered_set<std::string> updatedDocumentIDs();
    std::unordered_set<std::string> deletedDocumentIDs();

    platform::SerialQueue& viewQueue() { return queue_; }

    // View queue only, outside a query's work: maps one document and adds
    // the rows it emits (nothing when it is gone), the rows lock held
    // exclusively while they are stored, as every writer of rows holds it.
    // A map closure that throws is logged and the document left without
    // rows.
    void gatherEmittedValuesFromDocumentWith(const std::string& documentID);

    // ---- Row storage, view queue only ----

    // The distinct stored keys of the range, in the store's key order.
    virtual std::vector<std::string> existingSortedKeysForStartKey(
        const std::optional<std::string>& startKey, const std::optional<std::string>& endKey);
    // All rows of the keys, key by key in the given order.
    virtual ODBViewResult emittedValuesForExistingKeys(const std::vector<std::string>& keys);
    // One row per key that has rows: the key and reduce(key, its values).
    virtual ODBViewResult reducedEmittedValueForExistingKeys(const std::vector<std::string>& keys,
                                                             const ReduceBlock& reduce);
    virtual void removeValuesEmittedByDocumentWithID(const std::string& documentID);
    virtual void insertValue(ODBEmittedValue row, const std::string& documentID);

  protected:
    // View queue, rows lock held exclusively: resultForStartKey's work
    // there, indexing what is pending first.
    virtual std::optional<ODBViewResult> resultOnViewQueue(
        const std::optional<std::string>& startKey, const std::optional<std::string>& endKey,
        bool reduceEqualKeys);
    // Any thread, rows lock held shared, rows up to date: the unreduced rows
    // of the range into `rows` (nothing when they cannot be read), true; or
    // false, `rows` untouched, when the store answers only on the view
    // queue (the query then goes there).
    virtual bool readCurrentRows(const std::optional<std::string>& startKey,
                                 const std::optional<std::string>& endKey,
                                 std::optional<ODBViewResult>& rows);

    // The identifiers one indexing pass took from the pending sets.
    struct PendingChanges {
        std::unordered_set<std::string> updated;
        std::unordered_set<std::string> deleted;
    };
    // View queue only: applies the pending deletions, then maps every pending
    // updated document again; answers what it took. A batch at a time, the
    // documents' texts are parsed and mapped on several threads
    // (platform::parallelFor), then their rows stored here, document by
    // document in the order taken.
    PendingChanges updateEmittedValues();
    // View queue only: puts the changes of a pass whose rows were not stored
    // back into the pending sets, so that the next query indexes them again.
    void keepPending(PendingChanges changes);
    // Any thread, several at once: runs the map closure on a document and
    // answers the rows it emitted, in emission order, for the caller to
    // store. A closure that throws is logged and its document gives no row.
    std::vector<ODBEmittedValue> mapDocument(const std::string& documentID,
                                             const nlohmann::json& document);
    // View queue only: moves queued messages into the pending sets; true
    // when a set is not empty afterwards.
    bool takePendingMessages();

  private:
    void drainInbox();
    // Any thread: the unreduced rows read on the calling thread when they
    // hold every message sent so far; false when the view queue must answer.
    bool tryCurrentRows(const std::optional<std::string>& startKey,
                        const std::optional<std::string>& endKey,
                        std::optional<ODBViewResult>& rows);

    const std::string name_;
    const MapBlock map_;
    const ReduceBlock reduce_;
    std::weak_ptr<ODBLocalDatabase> database_;
    bool hasDatabase_ = false;

    // View queue only.
    std::unordered_set<std::string> updated_;
    std::unordered_set<std::string> deleted_;
    // View queue only: messages moved out of the inbox so far.
    uint64_t drained_ = 0;

    // The rows lock: held exclusively by a query's work on the view queue
    // (indexing and reading), shared by queries read on their own thread.
    std::shared_mutex rowsMutex_;
    // Messages whose changes the rows hold (the first ones sent); guarded by
    // rowsMutex_.
    uint64_t indexedThrough_ = 0;

    // Messages sent by writers, in order (true: deletion), and how many were
    // ever sent. Guarded by inboxMutex_, a leaf lock held only to append,
    // count or take the list. Moved into the pending sets on the view
    // queue: by every query before it reads them, and by a task queued
    // whenever the list reaches a batch.
    std::mutex inboxMutex_;
    std::vector<std::pair<bool, std::string>> inbox_;
    uint64_t sent_ = 0;

    // Last member: destroyed first, it runs what is still queued while the
    // fields above are alive.
    platform::SerialQueue queue_;
};
