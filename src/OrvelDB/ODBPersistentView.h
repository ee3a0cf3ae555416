// The view store of the SQLite-backed database: rows in an SQLite file of
// the view's own (table emitted_values: key, value text, emitting docID;
// indexed by key for range queries and by docID so that a document's rows
// go without a scan). A large pass into an empty table (a first index)
// stores its rows first and builds both indexes after them, in the same
// transaction.
//
// Differences from the in-memory view: keys are in byte order of their
// UTF-8 text (case-sensitive) and both bounds of a range are included;
// rows with equal keys come in no specified order; a reduce query of a view
// without reduce closure logs and returns the unreduced rows. Values are
// stored as text: a string as it stands, an object or array as its
// canonical JSON text; reading parses a text that is a JSON object or array
// and keeps any other as a string (so a string that reads as a JSON object
// comes back as one, and a number, boolean or null, stored as its JSON
// text, comes back as that text).
//
// The connection and its statements are used on the view queue, and by an
// unreduced query whose rows are up to date, on its own thread, with
// readMutex_ held (the rows lock, held shared then, keeps the view queue's
// work out). Indexing and the range read of a query run as one transaction, so the
// row changes of a whole indexing pass are committed together. A pass whose
// row writes or commit fail is rolled back and its documents stay pending,
// so the next query indexes them again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelDB/ODBSQLite.h"
#include "OrvelDB/ODBView.h"

class ODBPersistentView final : public ODBView {
  public:
    // A view whose rows live in the file at `path` (created when missing).
    // An empty path is a programming error (std::logic_error "Invalid
    // parameter not satisfying: inPath"). nullptr (and a log line) when the
    // file cannot be opened or its table, indexes or statements made.
    static std::shared_ptr<ODBPersistentView> viewWithName(std::string name, MapBlock map,
                                                           ReduceBlock reduce,
                                                           const std::string& path);
    ~ODBPersistentView() override;

    const std::string& databaseFilePath() const { return databaseFilePath_; }

    // ---- View queue only (std::logic_error elsewhere) ----

    // The rows with start <= key <= end (a missing bound is open), in key
    // order; nothing (and a log line) when the statement cannot be run.
    std::optional<ODBViewResult> emittedValuesForStartKey(
        const std::optional<std::string>& startKey, const std::optional<std::string>& endKey);
    void insertValue(ODBEmittedValue row, const std::string& documentID) override;
    void removeValuesEmittedByDocumentWithID(const std::string& documentID) override;

    // One row per distinct key of rows sorted by key, in that order: the
    // key and reduce(key, the values of its rows in row order).
    static ODBViewResult reducedEmittedValues(const ODBViewResult& rows, const ReduceBlock& reduce);

  protected:
    std::optional<ODBViewResult> resultOnViewQueue(const std::optional<std::string>& startKey,
                                                   const std::optional<std::string>& endKey,
                                                   bool reduceEqualKeys) override;
    bool readCurrentRows(const std::optional<std::string>& startKey,
                         const std::optional<std::string>& endKey,
                         std::optional<ODBViewResult>& rows) override;

  private:
    ODBPersistentView(std::string name, MapBlock map, ReduceBlock reduce, std::string path);
    // emittedValuesForStartKey without the queue check.
    std::optional<ODBViewResult> readRows(const std::optional<std::string>& startKey,
                                          const std::optional<std::string>& endKey);
    // View queue: opens and prepares everything; false after a failure.
    bool open();
    void requireViewQueue(const char* message);
    // View queue: logs and keeps the changes of a pass that was not stored.
    void keepPendingAfterFailedPass(PendingChanges changes);
    // View queue: true when the table has no row (false also when it cannot
    // be read).
    bool tableIsEmpty();

    // View queue, for the length of an indexing pass of `documentCount`
    // documents: when the table held no row as the pass began (a first index
    // or a rebuild), a document has rows only when it added them during the
    // pass, so removing the rows of any other one runs no statement. A pass
    // of at least kRebuildIndexesMinimum documents inside a transaction also
    // drops the two indexes and builds them again at end() (and, should the
    // pass throw, in the destructor, before the transaction ends); a drop or
    // build that fails sets rowWriteFailed_, so the pass is rolled back,
    // indexes included.
    class EmptyTablePass {
      public:
        EmptyTablePass(ODBPersistentView& view, bool inTransaction, size_t documentCount);
        ~EmptyTablePass();
        EmptyTablePass(const EmptyTablePass&) = delete;
        EmptyTablePass& operator=(const EmptyTablePass&) = delete;
        void end();

      private:
        // Runs the statement; false, with rowWriteFailed_ set and a log line
        // naming `what`, when it fails.
        bool execute(const char* sql, const char* what);

        ODBPersistentView& view_;
        bool indexesDropped_ = false;
    };

    const std::string databaseFilePath_;
    // Held by a query reading on its own thread; readers take turns at the
    // connection.
    std::mutex readMutex_;
    // View queue, or a reader holding readMutex_ (see above).
    ODBSQLiteConnection connection_;
    ODBSQLiteStatement rangeStatement_;
    ODBSQLiteStatement fromKeyStatement_;
    ODBSQLiteStatement untilKeyStatement_;
    ODBSQLiteStatement allStatement_;
    ODBSQLiteStatement insertStatement_;
    ODBSQLiteStatement removeStatement_;
    ODBSQLiteStatement removeFromRowStatement_;
    ODBSQLiteStatement anyRowStatement_;
    // Set when a row could not be written or removed during a pass.
    bool rowWriteFailed_ = false;
    // View queue: set while an EmptyTablePass lasts; then the rowid of the
    // first row of each document that added rows, and the identifier (a key
    // there) of the document that added the last row, if it still has rows.
    bool emptyTablePass_ = false;
    std::unordered_map<std::string, int64_t> firstRowOfDocument_;
    const std::string* lastInsertedDocument_ = nullptr;
    // View queue, during an EmptyTablePass: two bits set for each document
    // that added rows (a Bloom filter), so that the removal of one that did
    // not, the usual case, needs no look in firstRowOfDocument_.
    std::vector<uint64_t> rowsFilter_;
};
