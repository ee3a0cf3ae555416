// The local database whose versions live in an SQLite file: one row per
// stored version (id, rev, canonical JSON text), read back in insertion
// order; views in files of their own beside it (ODBPersistentView).
//
// One serial queue, "dBAccessQueue", owns the connection and runs every
// statement; it takes the place of the in-memory store lock, so a write's
// conflict check and insertion are one piece of work on it. Calls from any
// thread hand their work to the queue and wait (calls made on the queue run
// inline). Work on the queue never waits for a view queue or the main
// queue: view messages and the change notification are queued.
//
// Failures are never reported as success: a version row that could not be
// written (or a bulk write whose transaction could not be committed) makes
// the write fail with no change-log entry, view message or notification for
// it, a system-log line, and kDocumentUpdateConflictError through the
// out-parameter.
//
// The files are private to this process and rebuilt at every launch (the
// application empties their folder), so the connection trades durability
// for speed; see open().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBSQLite.h"
#include "platform/Queue.h"

class ODBPersistentDatabase final : public ODBLocalDatabase {
  public:
    // A database in the file at `path` (created when missing), or, without a
    // path, at temporaryPathForDatabaseName(name). nullptr (and a log line)
    // when the file cannot be opened, its schema or statements cannot be
    // made, or its "_all_docs" view cannot be made. A file that already
    // holds versions is used as it stands: its versions make the start of
    // the change log, and the views index them at their first query.
    static std::shared_ptr<ODBPersistentDatabase> databaseWithName(
        const std::string& name, const std::optional<std::string>& path = {});
    // The system's temporary folder, the name and ".sqlite".
    static std::string temporaryPathForDatabaseName(const std::string& name);

    ~ODBPersistentDatabase() override;

    const std::string& databasePath() const { return databasePath_; }

    using ODBLocalDatabase::deleteDocument;
    using ODBLocalDatabase::updateDocument;

    std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                 bool postChangeNotification,
                                                 ODBError* error) override;
    // The bulk write of ODBLocalDatabase as one transaction on the access
    // queue. The change log and the views hear of its versions only once
    // the transaction is committed; when the commit fails, none of them
    // count and the result is false.
    bool updateDocuments(const std::vector<nlohmann::json>& documents,
                         ODBError* error = nullptr) override;
    // Stores a version that already has its "_id" and new "_rev" (no
    // conflict check); nothing is told when its row cannot be written.
    void insertDocument(const nlohmann::json& document, bool postChangeNotification) override;
    bool deleteDocument(const nlohmann::json& document, bool postChangeNotification,
                        ODBError* error) override;
    // The current version's text, or nothing (also after a read failure,
    // which is logged).
    std::optional<std::string> documentDataWithID(const std::string& documentID) override;
    std::vector<std::string> allKeys() override;
    size_t documentCount() override;
    std::string description() override;
    void compact() override;
    // A view in "<databasePath without extension>-<name>.sqlite"; nullptr
    // when its file cannot be opened or prepared.
    std::shared_ptr<ODBView> createViewWithName(const std::string& name, ODBView::MapBlock map,
                                                ODBView::ReduceBlock reduce) override;

    // Every stored version of the document, oldest first (insertion order),
    // deletions included; empty when there is none or on a read failure.
    std::vector<nlohmann::json> allDocumentVersionsWithID(const std::string& documentID);

  protected:
    // The conflict check and the insertion, on the access queue.
    bool storePreparedVersion(NewVersion& version, bool postChangeNotification,
                              ODBError* error) override;
    // As updateDocuments: one transaction on the access queue.
    bool updatePreparedVersions(std::span<NewVersion> versions, ODBError* error) override;
    // Pushes read each changed document's versions from the file as they go.
    DocumentVersionReader replicationVersionReader() override;

  private:
    // Runs `store` in one transaction on the access queue, as
    // updateDocuments describes; its result, false also when the commit
    // failed (conflict error), then one notification.
    bool storeInTransaction(const std::function<bool()>& store, ODBError* error);

  public:
    // For a view about to index many documents: reads their current
    // versions in one visit to the access queue (instead of one visit per
    // document; many of them in one read of the whole table), and serves
    // documentWithID for them on the calling thread from that copy while
    // the object lives, each document once (a second read goes to the
    // file). A version written after the copy was made reaches the view at
    // its next query, whose writer has queued the message by then.
    class PrefetchScope {
      public:
        PrefetchScope(ODBPersistentDatabase& database,
                      const std::unordered_set<std::string>& documentIDs);
        ~PrefetchScope();
        PrefetchScope(const PrefetchScope&) = delete;
        PrefetchScope& operator=(const PrefetchScope&) = delete;

      private:
        friend class ODBPersistentDatabase;
        // Looked up by the text of a column as well as by std::string.
        struct TextHash {
            using is_transparent = void;
            size_t operator()(std::string_view text) const {
                return std::hash<std::string_view>{}(text);
            }
        };
        struct Prefetched {
            // The current text; nothing when no version is stored.
            std::optional<std::string> text;
            // Set once documentWithID has taken the text: it is served once.
            bool handedOut = false;
        };
        using Versions = std::unordered_map<std::string, Prefetched, TextHash, std::equal_to<>>;

        const ODBPersistentDatabase* database_;
        Versions versions_;
        PrefetchScope* previous_;
    };

    // Access queue only (std::logic_error "accessing db from wrong queue"
    // elsewhere): inserts one version row; false (and a log line) when it
    // could not be written. The name is spelt so on purpose: callers use it
    // as it stands.
    bool runSLQInsertQueryForDocument(const nlohmann::json& document);

  private:
    struct PendingVersion;

    ODBPersistentDatabase(std::string name, std::string path);

    // On the access queue: opens the file, sets it up and prepares the
    // statements; false after a failure (logged).
    bool open();
    // Runs the work on the access queue and waits; inline when already there.
    void onAccessQueue(const std::function<void()>& work);
    void requireAccessQueue() const;
    // Access queue only: the current version's text, or nothing.
    std::optional<std::string> readCurrentVersion(const std::string& documentID);
    // Access queue only: the largest rowid when a prefetch of that many
    // documents reads the table through once rather than each document by
    // its identifier; nothing otherwise.
    std::optional<int64_t> lastRowForScan(size_t documentCount);
    // Access queue only: reads every version row up to `lastRow` once and
    // leaves the current text of each identifier of `versions` there
    // (nothing when it has none). With `severalConnections` (no transaction
    // of this connection holds uncommitted rows) parts of the table are
    // read at the same time over read-only connections of their own. False
    // (and a log line) when the table could not be read.
    bool readVersionsByScan(PrefetchScope::Versions& versions, int64_t lastRow,
                            bool severalConnections);
    // Access queue only: stores a version and records it (change log, view
    // messages; deferred while a bulk transaction is open). False when its
    // row could not be written.
    bool storeVersion(const nlohmann::json& version, const std::string& documentID,
                      bool tellInsertion);
    void recordVersion(const std::string& documentID, bool tellInsertion, bool tellDeletion);
    // Access queue only: records a stored version now, or once the open bulk
    // transaction is committed.
    void noteStoredVersion(const std::string& documentID, bool tellInsertion, bool tellDeletion);
    // Access queue only: inserts one version row; false (and a log line)
    // when it could not be written.
    bool insertVersionRow(std::string_view documentID, std::string_view revision,
                          std::string_view text);

    const std::string databasePath_;
    platform::SerialQueue accessQueue_;
    // Access queue only.
    ODBSQLiteConnection connection_;
    ODBSQLiteStatement currentVersionStatement_;
    ODBSQLiteStatement insertStatement_;
    ODBSQLiteStatement allVersionsStatement_;
    // Set while a bulk write's transaction is open: versions to record once
    // it is committed.
    std::vector<PendingVersion>* pendingVersions_ = nullptr;
};
