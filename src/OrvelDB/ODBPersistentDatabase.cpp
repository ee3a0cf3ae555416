/*
 * Stores document versions as rows of one SQLite table, where the row inserted last for an
 * identifier is the current version. The shared connection and its prepared statements are used on
 * the access queue only, so a revision check and the insert that depends on it run as one block. A
 * written row is then reported to the change log and the views, at once or, inside a bulk write,
 * after the commit. Reads of a current version look first in the prefetch scopes of the calling
 * thread, then in the file. A database is usable only once databaseWithName has opened it, listed
 * its stored versions and found its all-documents view.
 */
#include "OrvelDB/ODBPersistentDatabase.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

#include "OrvelDB/ODBPersistentView.h"
#include "platform/ParallelFor.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace {

// The files are thrown away at every launch and used by this process only:
// the rollback journal is kept in memory (no journal file beside the
// database, where the view files live) and writes are not synced, so a bulk
// write costs no fsync. A crash can leave a damaged file, which the next
// launch deletes anyway.
constexpr const char* kConnectionSettings = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";

// The id column is not unique, since each version is a row of its own. SQLite gives a new row the
// largest rowid plus one, so insertion order holds even after compact has removed rows.
constexpr const char* kCreateTable =
    "CREATE Table IF NOT EXISTS docs (id Text, rev Text, doc Text)";
// Entries with the same id lie in rowid order in the index, so the newest version is found without
// sorting.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_docs_id ON docs ( id )";
// Versions are ordered by insertion (rowid), never by revision text.
constexpr const char* kCurrentVersion =
    "SELECT doc FROM docs WHERE id = ? ORDER BY rowid DESC LIMIT 1";
constexpr const char* kAllVersions = "SELECT doc FROM docs WHERE id = ? ORDER BY rowid";
// The versions of a range of rows in insertion order, for a prefetch that
// reads the table through once.
constexpr const char* kVersionsInOrder =
    "SELECT id, doc FROM docs WHERE rowid > ? AND rowid <= ? ORDER BY rowid";
// A prefetch of at least kScanPrefetchMinimum documents reads the whole table
// in one pass when it holds at most kScanRowsPerDocument rows per prefetched
// document: a row read in order costs a small part of a lookup by
// identifier, which visits an index page and a table page scattered over
// the file.
constexpr size_t kScanPrefetchMinimum = 256;
// With 300 documents to prefetch, the table is read through when its largest rowid is at most
// 2400.
constexpr uint64_t kScanRowsPerDocument = 8;
// Such a read is split into parts of consecutive rows (one per
// kScanRowsPerPart rows, at most kScanParts), read by up to kScanThreads
// threads at the same time over connections of their own.
constexpr int64_t kScanRowsPerPart = 1024;
constexpr size_t kScanParts = 8;
// Counts the calling thread, which reads parts as well; readVersionsByScan therefore asks for one
// thread less.
constexpr size_t kScanThreads = 4;
constexpr const char* kInsertVersion = "Insert into docs (id, rev, doc) VALUES (?, ?, ?)";

// Cuts the extension off the last path component only: "/d/notes.sqlite" gives "/d/notes", while
// "/a.b/c" and "/d/.x" come back unchanged. Without a slash, slash + 1 wraps round to 0, so a
// leading dot as in ".x" is still not taken for an extension.
std::string pathWithoutExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path;
    return path.substr(0, dot);
}

}  // namespace

// What recordVersion needs to know about a version written inside a transaction, kept until the
// commit has succeeded.
struct ODBPersistentDatabase::PendingVersion {
    std::string documentID;
    bool tellInsertion;
    bool tellDeletion;
};

ODBPersistentDatabase::ODBPersistentDatabase(std::string name, std::string path)
    : ODBLocalDatabase(std::move(name)),
      databasePath_(std::move(path)),
      accessQueue_("dBAccessQueue") {}

// The statements go before the connection, because SQLite does not fully close a connection that
// still has unfinalized statements.
ODBPersistentDatabase::~ODBPersistentDatabase() {
    onAccessQueue([this] {
        currentVersionStatement_.finalize();
        insertStatement_.finalize();
        allVersionsStatement_.finalize();
        connection_.close();
    });
}

std::string ODBPersistentDatabase::temporaryPathForDatabaseName(const std::string& name) {
    return platform::joinPath(platform::temporaryDirectory(), name + ".sqlite");
}

// The order matters: the table must exist before its rows can be listed, and the change log is
// filled before the views are set up. A failure to open, or a missing all-documents view, gives
// nullptr, and the half-made object is destroyed with its last reference.
std::shared_ptr<ODBPersistentDatabase> ODBPersistentDatabase::databaseWithName(
    const std::string& name, const std::optional<std::string>& path) {
    std::shared_ptr<ODBPersistentDatabase> database(
        new ODBPersistentDatabase(name, path ? *path : temporaryPathForDatabaseName(name)));
    bool opened = false;
    database->onAccessQueue([&] { opened = database->open(); });
    if (!opened) return nullptr;
    // A file that already holds versions (a database made again under a
    // dropped name): the change log lists them, so that the sequence number
    // counts every stored version and replication sees them.
    database->onAccessQueue([&] {
        ODBSQLiteStatement stored;
        if (database->connection_.prepare("SELECT id FROM docs ORDER BY rowid", stored) !=
            kODBSQLiteOK)
            return;
        // One entry per row, not per document: an identifier with three stored versions is passed
        // to the change log three times, oldest first.
        while (stored.step() == ODBSQLiteStatement::Step::Row) {
            database->updateChangeLogForDocumentID(std::string(stored.columnText(0)));
        }
    });
    database->finishInitialisation();
    if (!database->viewWithName(kODBAllDocsViewName)) {
        platform::systemLogf("cannot make the %s view of database %s", kODBAllDocsViewName,
                             name.c_str());
        return nullptr;
    }
    return database;
}

// Stops at the first failure and leaves the cleaning up to the destructor. The table has to be
// created before the statements are prepared, since SQLite looks up table and column names while
// preparing.
bool ODBPersistentDatabase::open() {
    int rc = connection_.open(databasePath_);
    if (rc != kODBSQLiteOK) {
        platform::systemLogf("sqlite3_open failed with err %d", rc);
        return false;
    }
    for (const char* sql : {kConnectionSettings, kCreateTable, kCreateIndex}) {
        rc = connection_.exec(sql);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_exec failed with err %d", rc);
            return false;
        }
    }
    // These three are prepared once and reused for the life of the connection, so each user must
    // reset its statement before leaving the queue.
    for (auto [sql, statement] : {std::pair{kCurrentVersion, &currentVersionStatement_},
                                  std::pair{kInsertVersion, &insertStatement_},
                                  std::pair{kAllVersions, &allVersionsStatement_}}) {
        rc = connection_.prepare(sql, *statement);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_prepare_v2 failed with err %d", rc);
            return false;
        }
    }
    return true;
}

// Returns only when the work is done, which is why callers may capture locals by reference. Work
// already on the queue runs directly: waiting for a serial queue from inside itself would never
// end, and the write methods nest such calls.
void ODBPersistentDatabase::onAccessQueue(const std::function<void()>& work) {
    if (accessQueue_.isCurrent()) {
        work();
    } else {
        accessQueue_.sync(work);
    }
}

// Guards the helpers that touch the shared statements without entering the queue themselves. A
// call from elsewhere is a programming error, hence the exception instead of a false result.
void ODBPersistentDatabase::requireAccessQueue() const {
    if (!accessQueue_.isCurrent()) throw std::logic_error("accessing db from wrong queue");
}

// ---- Storing versions ----

bool ODBPersistentDatabase::runSLQInsertQueryForDocument(const nlohmann::json& document) {
    requireAccessQueue();
    // Anything but a JSON object yields end() here and is refused by the check below, as is a
    // member that is not a string; get_ref would throw on another type.
    auto id = document.is_object() ? document.find(kODBIdFieldKey) : document.end();
    auto rev = document.is_object() ? document.find(kODBRevFieldKey) : document.end();
    if (id == document.end() || rev == document.end() || !id->is_string() || !rev->is_string()) {
        platform::systemLogf("insertDocument: refusing a version without _id or _rev");
        return false;
    }
    auto text = jsonStringForObject(document);
    if (!text) return false;  // logged by the writer
    return insertVersionRow(id->get_ref<const std::string&>(), rev->get_ref<const std::string&>(),
                            *text);
}

// Writes the row as given, without looking at the current revision; comparing revisions is up to
// the caller, in the same block on the queue.
bool ODBPersistentDatabase::insertVersionRow(std::string_view documentID, std::string_view revision,
                                             std::string_view text) {
    requireAccessQueue();
    // The chain stops at the first failure, so a row is never written with a value left unbound.
    // An INSERT yields no rows, therefore Done is the only good result of the step.
    bool ok = insertStatement_.bindText(1, documentID) == kODBSQLiteOK &&
              insertStatement_.bindText(2, revision) == kODBSQLiteOK &&
              insertStatement_.bindText(3, text) == kODBSQLiteOK &&
              insertStatement_.step() == ODBSQLiteStatement::Step::Done;
    if (!ok) {
        platform::systemLogf(
            "sqlite3_prepare_v2 failed in insertDocument:postChangeNotification:, error: %s",
            connection_.errorMessage().c_str());
    }
    // Done after a failure too: SQLite refuses to bind to a statement that has been stepped and
    // not reset, so the next insert would fail.
    insertStatement_.reset();
    insertStatement_.clearBindings();
    return ok;
}

// The change log comes before the views. A version that carries the deletion mark and arrives
// through an update or insert sets both flags, and the views then hear of the insertion first.
void ODBPersistentDatabase::recordVersion(const std::string& documentID, bool tellInsertion,
                                          bool tellDeletion) {
    updateChangeLogForDocumentID(documentID);
    if (tellInsertion) tellViewsOfInsertion(documentID);
    if (tellDeletion) tellViewsOfDeletion(documentID);
}

// Nothing is reported unless the row was written. Whether the views hear of a deletion is read
// from the version itself, not chosen by the caller.
bool ODBPersistentDatabase::storeVersion(const nlohmann::json& version,
                                         const std::string& documentID, bool tellInsertion) {
    if (!runSLQInsertQueryForDocument(version)) return false;
    noteStoredVersion(documentID, tellInsertion, isDeletion(version));
    return true;
}

// While a bulk write is open the version only joins its list, so that views and change log never
// learn of rows that are then not committed. Three versions stored in a bulk are recorded after
// the commit, in the order they were written.
void ODBPersistentDatabase::noteStoredVersion(const std::string& documentID, bool tellInsertion,
                                              bool tellDeletion) {
    if (pendingVersions_) {
        pendingVersions_->push_back(PendingVersion{documentID, tellInsertion, tellDeletion});
    } else {
        // On the queue: a later write of the same document cannot reach the
        // views before these messages.
        recordVersion(documentID, tellInsertion, tellDeletion);
    }
}

// The check against the current version and the insert share one queue block, so no other write
// through this object can come between them. A refused revision and a failed insert both reach the
// caller as the conflict error; the log tells them apart.
bool ODBPersistentDatabase::storePreparedVersion(NewVersion& version, bool postChangeNotification,
                                                 ODBError* error) {
    bool stored = false;
    onAccessQueue([&] {
        if (!revisionAllowsWrite(documentWithID(version.documentID), version.givenRevision)) return;
        if (!insertVersionRow(version.documentID, version.revision, version.text)) return;
        noteStoredVersion(version.documentID, true, version.deletion);
        stored = true;
    });
    if (!stored) {
        setConflictError(error);
        return false;
    }
    if (postChangeNotification) ODBLocalDatabase::postChangeNotification();
    return true;
}

std::optional<nlohmann::json> ODBPersistentDatabase::updateDocument(const nlohmann::json& document,
                                                                    bool postChangeNotification,
                                                                    ODBError* error) {
    NewVersion version;
    if (!storeNewVersion(document, postChangeNotification, error, version)) return std::nullopt;
    return storedDocument(document, version);
}

// Stores the version with the revision it already carries and makes no comparison with the current
// one. There is no error result: a refusal shows only in the log and in the missing change
// notification.
void ODBPersistentDatabase::insertDocument(const nlohmann::json& document,
                                           bool postChangeNotification) {
    bool stored = false;
    onAccessQueue([&] {
        auto id = document.is_object() ? document.find(kODBIdFieldKey) : document.end();
        if (id == document.end() || !id->is_string()) {
            platform::systemLogf("insertDocument: refusing a version without _id");
            return;
        }
        stored = storeVersion(document, id->get<std::string>(), true);
    });
    if (stored && postChangeNotification) ODBLocalDatabase::postChangeNotification();
}

bool ODBPersistentDatabase::updateDocuments(const std::vector<nlohmann::json>& documents,
                                            ODBError* error) {
    return storeInTransaction([&] { return storeDocumentsInOrder(documents, error); }, error);
}

bool ODBPersistentDatabase::updatePreparedVersions(std::span<NewVersion> versions,
                                                   ODBError* error) {
    return storeInTransaction([&] { return storePreparedVersionsInOrder(versions, error); }, error);
}

// Runs store on the queue inside one transaction. A false result from store does not undo the
// versions it did write: they are committed and recorded, and the caller still gets false. One
// change notification is posted for the whole batch, whatever the outcome.
bool ODBPersistentDatabase::storeInTransaction(const std::function<bool()>& store,
                                               ODBError* error) {
    bool ok = true;
    onAccessQueue([&] {
        // Ends the transaction on every path out of this scope (exceptions
        // included) and records the versions only when it was committed.
        struct Bulk {
            ODBPersistentDatabase& db;
            ODBSQLiteTransaction transaction;
            std::vector<PendingVersion> pending;
            Bulk(ODBPersistentDatabase& d)
                : db(d), transaction(d.connection_, "updateDocuments:error:") {
                // The list is put in place only if a transaction was begun here; otherwise there
                // is no commit of its own to wait for.
                if (transaction.begun()) db.pendingVersions_ = &pending;
            }
            bool finish() {
                // Cleared before the loop below, so that a version stored while recording cannot
                // be appended to the vector being walked, and so that the pointer does not outlive
                // that vector.
                db.pendingVersions_ = nullptr;
                bool committed = !transaction.begun() || transaction.end();
                if (committed) {
                    for (const auto& v : pending)
                        db.recordVersion(v.documentID, v.tellInsertion, v.tellDeletion);
                } else if (!pending.empty()) {
                    platform::systemLogf(
                        "bulk write of %zu versions to database %s was not committed",
                        pending.size(), db.name().c_str());
                }
                // On the normal path finish runs a second time from the destructor; the emptied
                // list keeps the versions from being recorded twice.
                pending.clear();
                return committed;
            }
            ~Bulk() { finish(); }
        } bulk(*this);

        ok = store();
        // A failed commit overrides a successful store, because none of its versions were
        // recorded.
        if (!bulk.finish()) {
            ok = false;
            setConflictError(error);
        }
    });
    ODBLocalDatabase::postChangeNotification();
    return ok;
}

// Deleting adds a version: the current content with the deletion mark and a new revision. The
// older rows stay in the table until compact removes them.
bool ODBPersistentDatabase::deleteDocument(const nlohmann::json& document,
                                           bool postChangeNotification, ODBError* error) {
    auto idToDelete = documentIDForDeletion(document, error);
    if (!idToDelete) return false;
    const std::string& documentID = *idToDelete;
    bool stored = false;
    onAccessQueue([&] {
        auto current = documentWithID(documentID);
        // Refuses a document that has no stored version and one whose revision does not allow the
        // write; both end in the conflict error below.
        if (!current || !revisionAllowsWrite(current, document)) return;
        nlohmann::json version = std::move(*current);
        version[kODBDeletedKey] = kODBDeletedValue;
        // Computed after the mark is set, so the new revision is derived from the content that
        // will be stored, and while the old _rev is still in the version.
        auto next = nextRevisionStringForDocument(version);
        if (!next) return;
        version[kODBRevFieldKey] = *next;
        // With tellInsertion false the views are told of the deletion alone.
        stored = storeVersion(version, documentID, false);
    });
    if (!stored) {
        setConflictError(error);
        return false;
    }
    if (postChangeNotification) ODBLocalDatabase::postChangeNotification();
    return true;
}

// ---- Reading ----

namespace {
// The prefetched versions served on this thread (innermost scope first).
thread_local ODBPersistentDatabase::PrefetchScope* tPrefetch = nullptr;
}  // namespace

// Loads the current versions on the access queue, then makes them visible to reads on the
// constructing thread only. Later reads get the text as it was at this moment.
ODBPersistentDatabase::PrefetchScope::PrefetchScope(
    ODBPersistentDatabase& database, const std::unordered_set<std::string>& documentIDs)
    : database_(&database), previous_(tPrefetch) {
    versions_.reserve(documentIDs.size());
    database.onAccessQueue([&] {
        // One read transaction: the file is locked and checked once, not
        // once per document.
        ODBSQLiteTransaction transaction(database.connection_, "prefetching documents");
        if (auto lastRow = database.lastRowForScan(documentIDs.size())) {
            // Every identifier gets its entry before the scan, so the reading threads only look up
            // in a map whose structure no longer changes. An entry left without text means that
            // the document has no version.
            for (const auto& id : documentIDs) versions_.try_emplace(id);
            // Other connections see only committed rows: the table is read
            // over several of them only when no transaction of this
            // connection was open before.
            if (database.readVersionsByScan(versions_, *lastRow, transaction.begun())) return;
            // The empty entries must go: try_emplace below would leave them as they are, and
            // documents that exist would be answered as missing.
            versions_.clear();
        }
        for (const auto& id : documentIDs)
            versions_.try_emplace(id, Prefetched{database.readCurrentVersion(id)});
    });
    // Scopes form a stack per thread, so they must be destroyed on the thread that made them, in
    // reverse order.
    tPrefetch = this;
}

ODBPersistentDatabase::PrefetchScope::~PrefetchScope() { tPrefetch = previous_; }

// Decides whether a scan pays off and gives its upper bound, or nullopt for single lookups, also
// when the query fails. Gaps left by compact can make the bound larger than the real number of
// rows, which at worst turns a scan down.
std::optional<int64_t> ODBPersistentDatabase::lastRowForScan(size_t documentCount) {
    requireAccessQueue();
    if (documentCount < kScanPrefetchMinimum) return std::nullopt;
    // The largest rowid bounds the number of version rows (compaction only
    // leaves gaps).
    ODBSQLiteStatement statement;
    if (connection_.prepare("SELECT max(rowid) FROM docs", statement) != kODBSQLiteOK ||
        statement.step() != ODBSQLiteStatement::Step::Row)
        return std::nullopt;
    // On an empty table max() is NULL, which SQLite converts to 0; the scan then simply finds
    // nothing.
    const int64_t lastRow = statement.columnInt64(0);
    if (static_cast<uint64_t>(lastRow) >
        static_cast<uint64_t>(documentCount) * kScanRowsPerDocument)
        return std::nullopt;
    return lastRow;
}

// Fills the entries of the wanted identifiers, or returns false with the map untouched, so that
// the caller can fall back to single lookups.
bool ODBPersistentDatabase::readVersionsByScan(PrefetchScope::Versions& versions, int64_t lastRow,
                                               bool severalConnections) {
    requireAccessQueue();
    // A largest rowid of 5000 gives 4 parts, 300 gives 0 and is raised to 1, and 20000 gives 19
    // and is cut to 8.
    const size_t parts =
        severalConnections ? std::clamp<size_t>(lastRow / kScanRowsPerPart, 1, kScanParts) : 1;
    // What each part found, in insertion order; stored below, part after
    // part, so the last row of an identifier, its current version, stays
    // (as readCurrentVersion answers).
    struct Found {
        PrefetchScope::Prefetched* entry;
        std::string text;
    };
    // Each part appends to its own vector, so the threads need no lock; only the failure flag is
    // shared, and it is atomic.
    std::vector<std::vector<Found>> found(parts);
    std::atomic<bool> failed = false;
    const auto readPart = [&](size_t part) {
        // This thread reads over the database's own connection; the
        // others open one each.
        ODBSQLiteConnection own;
        ODBSQLiteConnection* connection = &connection_;
        if (!accessQueue_.isCurrent()) {
            connection = &own;
            if (own.openForReading(databasePath_) != kODBSQLiteOK) {
                platform::systemLogf("prefetching documents: cannot open %s: %s",
                                     databasePath_.c_str(), own.errorMessage().c_str());
                failed = true;
                return;
            }
        }
        // Declared after the thread's own connection and so destroyed before it closes.
        ODBSQLiteStatement statement;
        // Multiplying before dividing makes neighbouring parts meet exactly. For 5000 rows in 4
        // parts, part 1 covers the rows above 1250 up to 2500, and part 2 starts above 2500. The
        // last part has no real upper end.
        const int64_t first = lastRow * static_cast<int64_t>(part) / static_cast<int64_t>(parts);
        const int64_t last = lastRow * static_cast<int64_t>(part + 1) / static_cast<int64_t>(parts);
        if (connection->prepare(kVersionsInOrder, statement) != kODBSQLiteOK ||
            statement.bindInt64(1, first) != kODBSQLiteOK ||
            statement.bindInt64(2, part + 1 == parts ? INT64_MAX : last) != kODBSQLiteOK) {
            platform::systemLogf("prefetching documents: cannot read the table: %s",
                                 connection->errorMessage().c_str());
            failed = true;
            return;
        }
        ODBSQLiteStatement::Step step;
        while ((step = statement.step()) == ODBSQLiteStatement::Step::Row) {
            // Rows of other documents are dropped before their text is copied. The copy is needed
            // for the rest, as SQLite's column text is valid only until the next step.
            auto it = versions.find(statement.columnText(0));
            if (it != versions.end())
                found[part].push_back(Found{&it->second, std::string(statement.columnText(1))});
        }
        // The loop also ends on an error, and a part read halfway might lack the newest version of
        // a document, so the whole scan counts as failed.
        if (step == ODBSQLiteStatement::Step::Error) {
            platform::systemLogf("sqlite3_step in prefetching documents failed: %s",
                                 connection->errorMessage().c_str());
            failed = true;
        }
    };
    platform::parallelFor(parts, 1, kScanThreads - 1, [&](size_t begin, size_t end) {
        for (size_t part = begin; part < end; ++part) readPart(part);
    });
    if (failed) return false;
    // Runs on one thread after all parts are done. If a document has rows 10 and 4000, the text of
    // row 4000 overwrites that of row 10.
    for (auto& part : found) {
        for (auto& [entry, text] : part) entry->text = std::move(text);
    }
    return true;
}

// Gives nullopt for an unknown document as well as for a failed read; only the log shows the
// difference.
std::optional<std::string> ODBPersistentDatabase::readCurrentVersion(
    const std::string& documentID) {
    requireAccessQueue();
    std::optional<std::string> text;
    if (currentVersionStatement_.bindText(1, documentID) != kODBSQLiteOK) {
        platform::systemLogf("sqlite3_bind_text in documentWithID: failed with error %s",
                             connection_.errorMessage().c_str());
    } else {
        auto step = currentVersionStatement_.step();
        if (step == ODBSQLiteStatement::Step::Row) {
            text = std::string(currentVersionStatement_.columnText(0));
        } else if (step == ODBSQLiteStatement::Step::Error) {
            platform::systemLogf("sqlite3_step in documentWithID: failed with error %s",
                                 connection_.errorMessage().c_str());
        }
    }
    // After a row was returned the statement is still running and would keep its read lock on the
    // file; the reset ends that. The text was copied above because it does not survive this.
    currentVersionStatement_.reset();
    if (currentVersionStatement_.clearBindings() != kODBSQLiteOK) {
        platform::systemLogf("sqlite3_clear_bindings in documentWithID: failed with error %s",
                             connection_.errorMessage().c_str());
    }
    return text;
}

// Searches the thread's scopes from the innermost outwards, passing over those of other databases
// and those that did not ask for this identifier. An entry that was used up ends the search, so an
// outer scope's copy is not served in its place.
std::optional<std::string> ODBPersistentDatabase::documentDataWithID(
    const std::string& documentID) {
    for (auto* scope = tPrefetch; scope; scope = scope->previous_) {
        if (scope->database_ != this) continue;
        auto it = scope->versions_.find(documentID);
        if (it == scope->versions_.end()) continue;
        // Handed out once, without a copy; a second read goes to the file.
        if (it->second.handedOut) break;
        // The flag is needed because an optional that was moved from still holds a value, an
        // emptied string, and would look like a stored version. An entry without text is answered
        // as "no document" without touching the file.
        it->second.handedOut = true;
        return std::move(it->second.text);
    }
    std::optional<std::string> text;
    onAccessQueue([&] { text = readCurrentVersion(documentID); });
    return text;
}

// Returns the versions oldest first, deletions included. A row that does not parse to a JSON
// object is logged and left out.
std::vector<nlohmann::json> ODBPersistentDatabase::allDocumentVersionsWithID(
    const std::string& documentID) {
    std::vector<nlohmann::json> versions;
    onAccessQueue([&] {
        if (allVersionsStatement_.bindText(1, documentID) != kODBSQLiteOK) {
            platform::systemLogf(
                "sqlite3_bind_text in allDocumentVersionsWithID: failed with error %s",
                connection_.errorMessage().c_str());
        } else {
            ODBSQLiteStatement::Step step;
            while ((step = allVersionsStatement_.step()) == ODBSQLiteStatement::Step::Row) {
                auto version = objectFromSerializedData(allVersionsStatement_.columnText(0));
                if (version && version->is_object()) {
                    versions.push_back(std::move(*version));
                } else {
                    platform::systemLogf(
                        "skipping a stored version of %s that is not a JSON object",
                        documentID.c_str());
                }
            }
            if (step == ODBSQLiteStatement::Step::Error) {
                platform::systemLogf(
                    "sqlite3_step in allDocumentVersionsWithID: failed with error %s",
                    connection_.errorMessage().c_str());
                // A partial history is not handed out, since the caller could not tell it from a
                // complete one.
                versions.clear();
            }
        }
        allVersionsStatement_.reset();
        allVersionsStatement_.clearBindings();
    });
    return versions;
}

// Lists every identifier that has a row, so deleted documents appear too until compact removes
// them. The order is not defined.
std::vector<std::string> ODBPersistentDatabase::allKeys() {
    std::vector<std::string> keys;
    onAccessQueue([&] {
        ODBSQLiteStatement statement;
        int rc = connection_.prepare("SELECT DISTINCT id FROM docs", statement);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_prepare_v2 in allKeys failed with err %d", rc);
            return;
        }
        while (statement.step() == ODBSQLiteStatement::Step::Row)
            keys.emplace_back(statement.columnText(0));
    });
    return keys;
}

// Counts deleted documents as well, as allKeys does, and gives 0 if the query cannot be prepared.
size_t ODBPersistentDatabase::documentCount() {
    size_t count = 0;
    onAccessQueue([&] {
        ODBSQLiteStatement statement;
        int rc = connection_.prepare("SELECT COUNT(DISTINCT id) FROM docs", statement);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_prepare_v2 in documentCount failed with err %d", rc);
            return;
        }
        if (statement.step() == ODBSQLiteStatement::Step::Row) {
            count = static_cast<size_t>(statement.columnInt64(0));
        }
    });
    return count;
}

// Collects the current versions first, because the count in the heading is known only after the
// last row.
std::string ODBPersistentDatabase::description() {
    std::string text;
    size_t count = 0;
    onAccessQueue([&] {
        ODBSQLiteStatement statement;
        if (connection_.prepare(
                "SELECT doc FROM docs WHERE rowid IN (SELECT MAX(rowid) FROM docs GROUP BY id)",
                statement) != kODBSQLiteOK) {
            return;
        }
        while (statement.step() == ODBSQLiteStatement::Step::Row) {
            text += statement.columnText(0);
            text += "\n";
            ++count;
        }
    });
    return "ODBPersistentDatabase " + name() + " at " + databasePath_ + " (" +
           std::to_string(count) + " documents)\n" + text;
}

// Removes all rows of the documents whose newest version is a deletion. A document deleted in row
// 2 and written again in row 6 keeps both rows. Older versions of live documents stay.
void ODBPersistentDatabase::compact() {
    onAccessQueue([&] {
        // Only the current versions that hold the deletion member can be
        // deletions; the JSON check below decides.
        ODBSQLiteStatement current;
        int rc = connection_.prepare(
            "SELECT id, doc FROM docs WHERE rowid IN (SELECT MAX(rowid) FROM docs GROUP BY id) "
            "AND instr(doc, '\"_deleted\":\"YES\"') > 0",
            current);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_prepare_v2 in compact failed with err %d", rc);
            return;
        }
        std::vector<std::string> deleted;
        while (current.step() == ODBSQLiteStatement::Step::Row) {
            auto version = objectFromSerializedData(current.columnText(1));
            if (version && version->is_object() && isDeletion(*version))
                deleted.emplace_back(current.columnText(0));
        }
        // Ends the read of the table before its rows are deleted; that is why the identifiers were
        // gathered in a vector first.
        current.finalize();
        if (deleted.empty()) return;

        ODBSQLiteStatement remove;
        rc = connection_.prepare("DELETE FROM docs WHERE id = ?", remove);
        if (rc != kODBSQLiteOK) {
            platform::systemLogf("sqlite3_prepare_v2 in compact failed with err %d", rc);
            return;
        }
        // One transaction for all the deletions, ended when it goes out of scope. A document that
        // cannot be removed is logged and the others are still handled.
        ODBSQLiteTransaction transaction(connection_, "compact");
        for (const auto& id : deleted) {
            if (remove.bindText(1, id) != kODBSQLiteOK ||
                remove.step() != ODBSQLiteStatement::Step::Done) {
                platform::systemLogf("compact: removing %s failed with error %s", id.c_str(),
                                     connection_.errorMessage().c_str());
            }
            // Without this, binding the next identifier would fail.
            remove.reset();
        }
    });
}

// The view file lies beside the database file and carries both names: view "byDate" of
// "/data/notes.sqlite" is kept in "/data/notes-byDate.sqlite".
std::shared_ptr<ODBView> ODBPersistentDatabase::createViewWithName(const std::string& name,
                                                                   ODBView::MapBlock map,
                                                                   ODBView::ReduceBlock reduce) {
    return ODBPersistentView::viewWithName(
        name, std::move(map), std::move(reduce),
        pathWithoutExtension(databasePath_) + "-" + name + ".sqlite");
}

// The reader holds a shared reference, so the database stays open for as long as the reader
// exists. Each call enters the access queue by itself, which lets it be used from another thread.
ODBLocalDatabase::DocumentVersionReader ODBPersistentDatabase::replicationVersionReader() {
    auto self = std::static_pointer_cast<ODBPersistentDatabase>(shared_from_this());
    return [self](const std::string& documentID) {
        return self->allDocumentVersionsWithID(documentID);
    };
}
