#include "OrvelDB/ODBPersistentView.h"

#include <stdexcept>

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

// The stored text of a value (see the header).
std::string textOfValue(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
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
        for (auto* statement : {&rangeStatement_, &fromKeyStatement_, &untilKeyStatement_,
                                &allStatement_, &insertStatement_, &removeStatement_}) {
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
          std::pair{kInsert, &insertStatement_}, std::pair{kRemove, &removeStatement_}}) {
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
        // The documents to map again, read in one visit to the
        // database's access queue.
        std::optional<ODBPersistentDatabase::PrefetchScope> prefetch;
        if (auto db = std::dynamic_pointer_cast<ODBPersistentDatabase>(database())) {
            prefetch.emplace(*db, updatedDocumentIDs());
        }
        rowWriteFailed_ = false;
        pass = updateEmittedValues();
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
    bool ok = insertStatement_.bindText(1, row.key()) == kODBSQLiteOK &&
              insertStatement_.bindText(2, textOfValue(row.value())) == kODBSQLiteOK &&
              insertStatement_.bindText(3, documentID) == kODBSQLiteOK &&
              insertStatement_.step() == ODBSQLiteStatement::Step::Done;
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
    int rc = removeStatement_.bindText(1, documentID);
    if (rc == kODBSQLiteOK && removeStatement_.step() != ODBSQLiteStatement::Step::Done)
        rc = removeStatement_.reset();
    if (rc != kODBSQLiteOK) {
        rowWriteFailed_ = true;
        platform::systemLogf(
            "sqlite3_exec in removeValuesEmittedByDocumentWithID: failed with err %d, %s", rc,
            connection_.errorMessage().c_str());
    }
    removeStatement_.reset();
    removeStatement_.clearBindings();
}
