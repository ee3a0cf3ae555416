#include "OrvelDB/ODBPersistentView.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "OrvelDB/ODBPersistentDatabase.h"
#include "platform/SystemLog.h"

namespace {

// Throw-away files private to this process: see ODBPersistentDatabase.
// Pages are read through a memory map (up to 256 MiB of the file): a query
// touches one table page per row, scattered over the file, which through
// the page cache of the connection alone meant one read call per row once
// the view outgrew that cache.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA mmap_size=268435456;";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS emitted_values (key Text, value Text, docID Text)";
constexpr const char* kCreateKeyIndex =
    "CREATE INDEX IF NOT EXISTS idx_key ON emitted_values ( key )";
constexpr const char* kCreateDocumentIndex =
    "CREATE INDEX IF NOT EXISTS idx_docID ON emitted_values ( docID )";

constexpr const char* kRange =
    "SELECT key,value from emitted_values WHERE key >= ? AND key <= ? ORDER BY key";
constexpr const char* kFromKey = "SELECT key,value from emitted_values WHERE key >= ? ORDER BY key";
constexpr const char* kUntilKey =
    "SELECT key,value from emitted_values WHERE key <= ? ORDER BY key";
constexpr const char* kAll = "SELECT key,value from emitted_values ORDER BY key";
constexpr const char* kInsert = "Insert into emitted_values (key, value, docID) VALUES (?, ?, ?)";
constexpr const char* kRemove = "DELETE FROM emitted_values WHERE docID = ?";
// The rows a document added during a pass into an empty table: all of them
// come at or after its first one, which the rowid finds without an index.
constexpr const char* kRemoveFromRow = "DELETE FROM emitted_values WHERE rowid >= ? AND docID = ?";
constexpr const char* kAnyRow = "SELECT 1 FROM emitted_values LIMIT 1";
constexpr const char* kDropKeyIndex = "DROP INDEX IF EXISTS idx_key";
constexpr const char* kDropDocumentIndex = "DROP INDEX IF EXISTS idx_docID";

// A pass that maps at least this many documents into an empty table builds
// the indexes once from the stored rows, which SQLite sorts, instead of
// adding every row to them as it goes.
constexpr size_t kRebuildIndexesMinimum = 1000;

// The two bits of an identifier in the filter of documents with rows (a
// power of two bits, at most 2^32).
std::pair<size_t, size_t> filterBits(std::string_view documentID, size_t bitCount) {
    const uint64_t hash = std::hash<std::string_view>{}(documentID);
    return {static_cast<size_t>(hash) & (bitCount - 1),
            static_cast<size_t>(hash >> 32) & (bitCount - 1)};
}

// The stored text of a value other than a string (see the header).
std::string textOfValue(const nlohmann::json& value) {
    if (value.is_object() || value.is_array()) {
        if (auto text = ODBDatabase::jsonStringForObject(value)) return *text;
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value of a stored text: objectFromUTF8Bytes, with the parser tried
// only on texts that can be a JSON object or array; any other text, and
// text that is not UTF-8, stays a string.
nlohmann::json valueOfText(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
        if (auto value = ODBDatabase::objectFromUTF8Bytes(text)) return std::move(*value);
    }
    return nlohmann::json(std::string(text));
}

}  // namespace

ODBPersistentView::ODBPersistentView(std::string name, MapBlock map, ReduceBlock reduce,
                                     std::string path)
    : ODBView(std::move(name), std::move(map), std::move(reduce)),
      databaseFilePath_(std::move(path)) {}

std::shared_ptr<ODBPersistentView> ODBPersistentView::viewWithName(std::string name, MapBlock map,
                                                                   ReduceBlock reduce,
                                                                   const std::string& path) {
    if (path.empty()) throw std::logic_error("Invalid parameter not satisfying: inPath");
    std::shared_ptr<ODBPersistentView> view(
        new ODBPersistentView(std::move(name), std::move(map), std::move(reduce), path));
    bool opened = false;
    view->viewQueue().sync([&] { opened = view->open(); });
    return opened ? view : nullptr;
}

ODBPersistentView::~ODBPersistentView() {
    viewQueue().sync([this] {
        for (auto* statement :
             {&rangeStatement_, &fromKeyStatement_, &untilKeyStatement_, &allStatement_,
              &insertStatement_, &removeStatement_, &removeFromRowStatement_, &anyRowStatement_}) {
            statement->finalize();
        }
        connection_.close();
    });
}

bool ODBPersistentView::open() {
    int rc = connection_.open(databaseFilePath_);
    if (rc != kODBSQLiteOK) {
        platform::systemLogf("sqlite3_open failed with err %d", rc);
        return false;
    }
    for (const char* sql : {kConnectionSettings, kCreateTable}) {
        rc = connection_.exec(sql);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf(
                "sqlite3_exec in initWithName:mapBlock:reduceBlock:path: failed with err %d, %s",
                rc, connection_.errorMessage().c_str());
            return false;
        }
    }
    for (const char* sql : {kCreateKeyIndex, kCreateDocumentIndex}) {
        rc = connection_.exec(sql);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf(
                "sqlite3_exec in initWithName:mapBlock:reduceBlock:path: failed with err %d", rc);
            return false;
        }
    }
    for (auto [sql, statement] :
         {std::pair{kRange, &rangeStatement_}, std::pair{kFromKey, &fromKeyStatement_},
          std::pair{kUntilKey, &untilKeyStatement_}, std::pair{kAll, &allStatement_},
          std::pair{kInsert, &insertStatement_}, std::pair{kRemove, &removeStatement_},
          std::pair{kRemoveFromRow, &removeFromRowStatement_},
          std::pair{kAnyRow, &anyRowStatement_}}) {
        rc = connection_.prepare(sql, *statement);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf(
                "sqlite3_prepare_v2 in initWithName:mapBlock:reduceBlock:path: failed with err %d, "
                "%s",
                rc, connection_.errorMessage().c_str());
            return false;
        }
    }
    return true;
}

void ODBPersistentView::requireViewQueue(const char* message) {
    if (!viewQueue().isCurrent()) throw std::logic_error(message);
}

std::optional<ODBViewResult> ODBPersistentView::resultOnViewQueue(
    const std::optional<std::string>& startKey, const std::optional<std::string>& endKey,
    bool reduceEqualKeys) {
    // Ended on every path, a throwing map closure included.
    ODBSQLiteTransaction transaction(connection_, "resultForStartKey:endKey:reduceEqualKeys:");
    std::optional<PendingChanges> pass;
    if (takePendingMessages()) {
        const auto updated = updatedDocumentIDs();
        // The documents to map again, read in one visit to the
        // database's access queue.
        std::optional<ODBPersistentDatabase::PrefetchScope> prefetch;
        if (auto db = std::dynamic_pointer_cast<ODBPersistentDatabase>(database())) {
            prefetch.emplace(*db, updated);
        }
        rowWriteFailed_ = false;
        {
            // Indexes dropped for the pass are back on every path out,
            // before the transaction ends.
            EmptyTablePass emptyTablePass(*this, transaction.begun(), updated.size());
            pass = updateEmittedValues();
            emptyTablePass.end();
        }
        if (rowWriteFailed_) {
            // Half a pass is worse than none: undo it and try it again
            // at the next query.
            transaction.rollBack();
            keepPendingAfterFailedPass(std::move(*pass));
            pass.reset();
        }
    }
    auto rows = emittedValuesForStartKey(startKey, endKey);
    if (pass && !transaction.end()) keepPendingAfterFailedPass(std::move(*pass));
    if (reduceEqualKeys && rows) {
        if (reduceBlock()) {
            rows = reducedEmittedValues(*rows, reduceBlock());
        } else {
            platform::systemLogf("no reduce block on view %s can't reduce!", name().c_str());
        }
    }
    return rows;
}

bool ODBPersistentView::readCurrentRows(const std::optional<std::string>& startKey,
                                        const std::optional<std::string>& endKey,
                                        std::optional<ODBViewResult>& rows) {
    std::lock_guard lock(readMutex_);
    rows = readRows(startKey, endKey);
    return true;
}

bool ODBPersistentView::tableIsEmpty() {
    bool empty = anyRowStatement_.step() == ODBSQLiteStatement::Step::Done;
    anyRowStatement_.reset();
    return empty;
}

ODBPersistentView::EmptyTablePass::EmptyTablePass(ODBPersistentView& view, bool inTransaction,
                                                  size_t documentCount)
    : view_(view) {
    if (!view_.tableIsEmpty()) return;
    view_.emptyTablePass_ = true;
    // About one bit in sixteen set when every document adds rows.
    size_t bitCount = 1024;
    while (bitCount < documentCount * 16 && bitCount < (size_t{1} << 32)) bitCount *= 2;
    view_.rowsFilter_.assign(bitCount / 64, 0);
    // Only inside the pass's transaction: a failed pass rolls the indexes
    // back with its rows.
    if (documentCount < kRebuildIndexesMinimum || !inTransaction) return;
    indexesDropped_ = true;
    // After a failure nothing can be written: the pass fails and is rolled
    // back.
    if (execute(kDropKeyIndex, "dropping an index"))
        execute(kDropDocumentIndex, "dropping an index");
}

bool ODBPersistentView::EmptyTablePass::execute(const char* sql, const char* what) {
    int rc = view_.connection_.exec(sql);
    if (rc == kODBSQLiteOK) return true;
    view_.rowWriteFailed_ = true;
    platform::systemLogf("view %s: %s failed with err %d, %s", view_.name().c_str(), what, rc,
                         view_.connection_.errorMessage().c_str());
    return false;
}

ODBPersistentView::EmptyTablePass::~EmptyTablePass() { end(); }

void ODBPersistentView::EmptyTablePass::end() {
    if (!view_.emptyTablePass_) return;
    view_.emptyTablePass_ = false;
    view_.firstRowOfDocument_.clear();
    view_.lastInsertedDocument_ = nullptr;
    view_.rowsFilter_.clear();
    view_.rowsFilter_.shrink_to_fit();
    if (!indexesDropped_) return;
    for (const char* sql : {kCreateKeyIndex, kCreateDocumentIndex})
        execute(sql, "building an index");
}

void ODBPersistentView::keepPendingAfterFailedPass(PendingChanges changes) {
    platform::systemLogf(
        "view %s: the rows of %zu document(s) were not stored, kept for the next "
        "query",
        name().c_str(), changes.updated.size() + changes.deleted.size());
    keepPending(std::move(changes));
}

std::optional<ODBViewResult> ODBPersistentView::emittedValuesForStartKey(
    const std::optional<std::string>& startKey, const std::optional<std::string>& endKey) {
    requireViewQueue("view database access from wrong queue");
    return readRows(startKey, endKey);
}

std::optional<ODBViewResult> ODBPersistentView::readRows(const std::optional<std::string>& startKey,
                                                         const std::optional<std::string>& endKey) {
    ODBSQLiteStatement& statement = startKey && endKey ? rangeStatement_
                                    : startKey         ? fromKeyStatement_
                                    : endKey           ? untilKeyStatement_
                                                       : allStatement_;
    int rc = kODBSQLiteOK;
    if (startKey) rc = statement.bindText(1, *startKey);
    if (rc == kODBSQLiteOK && endKey) rc = statement.bindText(startKey ? 2 : 1, *endKey);
    std::optional<ODBViewResult> rows;
    if (rc != kODBSQLiteOK) {
        platform::systemLogf(
            "sqlite3_bind_text in emittedValuesForStartKey:endKey: failed with error %s",
            connection_.errorMessage().c_str());
    } else {
        rows.emplace();
        ODBSQLiteStatement::Step step;
        while ((step = statement.step()) == ODBSQLiteStatement::Step::Row) {
            rows->emplace_back(std::string(statement.columnText(0)),
                               valueOfText(statement.columnText(1)));
        }
        if (step == ODBSQLiteStatement::Step::Error) {
            platform::systemLogf(
                "sqlite3_step in emittedValuesForStartKey:endKey: failed with error %s",
                connection_.errorMessage().c_str());
            rows.reset();
        }
    }
    statement.reset();
    if (statement.clearBindings() != kODBSQLiteOK) {
        platform::systemLogf(
            "sqlite3_clear_bindings in emittedValuesForStartKey:endKey: failed with error %s",
            connection_.errorMessage().c_str());
        rows.reset();
    }
    return rows;
}

ODBViewResult ODBPersistentView::reducedEmittedValues(const ODBViewResult& rows,
                                                      const ReduceBlock& reduce) {
    ODBViewResult reduced;
    for (size_t first = 0; first < rows.size();) {
        const std::string& key = rows[first].key();
        std::vector<nlohmann::json> values;
        size_t next = first;
        for (; next < rows.size() && rows[next].key() == key; ++next)
            values.push_back(rows[next].value());
        reduced.emplace_back(key, reduce(key, values));
        first = next;
    }
    return reduced;
}

void ODBPersistentView::insertValue(ODBEmittedValue row, const std::string& documentID) {
    requireViewQueue("insertValue:emittedByWithDocumentID: not invoked in viewQueue");
    // The texts outlive the step and the reset below, so SQLite need not
    // copy them; a string value is stored as it stands.
    std::string valueText;
    if (!row.value().is_string()) valueText = textOfValue(row.value());
    const std::string& storedValue =
        row.value().is_string() ? row.value().get_ref<const std::string&>() : valueText;
    bool ok = insertStatement_.bindTextNoCopy(1, row.key()) == kODBSQLiteOK &&
              insertStatement_.bindTextNoCopy(2, storedValue) == kODBSQLiteOK &&
              insertStatement_.bindTextNoCopy(3, documentID) == kODBSQLiteOK &&
              insertStatement_.step() == ODBSQLiteStatement::Step::Done;
    if (ok && emptyTablePass_ && (!lastInsertedDocument_ || *lastInsertedDocument_ != documentID)) {
        auto [it, added] =
            firstRowOfDocument_.try_emplace(documentID, connection_.lastInsertRowID());
        lastInsertedDocument_ = &it->first;
        auto [first, second] = filterBits(documentID, rowsFilter_.size() * 64);
        rowsFilter_[first / 64] |= uint64_t{1} << (first % 64);
        rowsFilter_[second / 64] |= uint64_t{1} << (second % 64);
    }
    if (!ok) {
        rowWriteFailed_ = true;
        platform::systemLogf(
            "sqlite3_prepare_v2 failed in insertValue:emittedByWithDocumentID:, error: %s",
            connection_.errorMessage().c_str());
    }
    insertStatement_.reset();
    insertStatement_.clearBindings();
}

void ODBPersistentView::removeValuesEmittedByDocumentWithID(const std::string& documentID) {
    requireViewQueue("removeValuesEmittedByDocumentWithID: not invoked in viewQueue");
    ODBSQLiteStatement* statement = &removeStatement_;
    int rc = kODBSQLiteOK;
    if (emptyTablePass_) {
        // The table held no row when the pass began: a document has rows
        // only when it added them during the pass.
        auto [first, second] = filterBits(documentID, rowsFilter_.size() * 64);
        if (!(rowsFilter_[first / 64] >> (first % 64) & 1) ||
            !(rowsFilter_[second / 64] >> (second % 64) & 1))
            return;
        auto it = firstRowOfDocument_.find(documentID);
        if (it == firstRowOfDocument_.end()) return;
        statement = &removeFromRowStatement_;
        rc = statement->bindInt64(1, it->second);
        if (rc == kODBSQLiteOK) rc = statement->bindText(2, documentID);
        if (lastInsertedDocument_ == &it->first) lastInsertedDocument_ = nullptr;
        firstRowOfDocument_.erase(it);
    } else {
        rc = statement->bindText(1, documentID);
    }
    if (rc == kODBSQLiteOK && statement->step() != ODBSQLiteStatement::Step::Done)
        rc = statement->reset();
    if (rc != kODBSQLiteOK) {
        rowWriteFailed_ = true;
        platform::systemLogf(
            "sqlite3_exec in removeValuesEmittedByDocumentWithID: failed with err %d, %s", rc,
            connection_.errorMessage().c_str());
    }
    statement->reset();
    statement->clearBindings();
}
