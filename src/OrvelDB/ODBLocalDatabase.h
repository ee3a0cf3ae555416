// A database held in this process: identifiers, content-derived revisions,
// the conflict rule, a change log, lazily indexed views and the change
// notification. Storage belongs to the stores (in memory, SQLite).
//
// Locks, always taken in this order: the store's own lock (or its access
// queue), then the change-log lock. The views lock guards only the view
// dictionary and is never held while taking another. No write waits for a
// view queue or the main queue: view messages and the notification are
// queued asynchronously.
//
// Created only through a store's factory (held by std::shared_ptr); callable
// from any thread, except that map closures must not query their own view.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "OrvelDB/ODBDatabase.h"
#include "OrvelDB/ODBHTTPReply.h"
#include "OrvelDB/ODBView.h"

class ODBLocalDatabase : public ODBDatabase {
  public:
    ~ODBLocalDatabase() override;

    const std::string& name() const { return name_; }
    std::string databaseID() override { return databaseID_; }

    // ---- Revisions (stateless) ----

    // serializedDataForObject of the document.
    static std::optional<std::string> serializedDataForDocument(const nlohmann::json& document);
    // Lower-case hex MD5 of the canonical text of the document without
    // "_rev"; nothing when it has no canonical text.
    static std::optional<std::string> md5HashForDocument(const nlohmann::json& document);
    // "<G>-<hash>": G is 1 without "_rev", else the integer read at the start
    // of "_rev" before its first "-" (leading blanks and a sign allowed, 0
    // when there are no digits) plus one. Nothing (and a system-log line)
    // when "_rev" is not a string, G would leave the signed 64-bit range, or
    // the document has no canonical text.
    static std::optional<std::string> nextRevisionStringForDocument(const nlohmann::json& document);

    // ---- Documents ----

    // Parsed current version from documentDataWithID, nothing when absent or
    // when its "_deleted" is "YES".
    std::optional<nlohmann::json> documentWithID(const std::string& documentID) override;
    // What documentWithID answers for a stored text: the parsed object, or
    // nothing when it is not one or its "_deleted" is "YES". Any thread.
    static std::optional<nlohmann::json> documentFromData(std::string_view text);
    std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                 ODBError* error = nullptr) override;
    bool deleteDocument(const nlohmann::json& document, ODBError* error = nullptr) override;
    // One by one without notification, stopping at the first failure; one
    // notification at the end in every case (an empty list included).
    bool updateDocuments(const std::vector<nlohmann::json>& documents,
                         ODBError* error = nullptr) override;
    bool deleteDocuments(const std::vector<nlohmann::json>& documents,
                         ODBError* error = nullptr) override;
    // The same for canonical texts: those readCanonicalDocumentText reads
    // are stored without parsing them.
    bool updateDocumentsWithTexts(const std::vector<std::string>& texts,
                                  ODBError* error = nullptr) override;

    // ---- Store operations (std::logic_error "implement ..." here) ----

    // The write rule: copy, new "_id" when missing, refuse a "_rev" that is
    // not the current one (a missing "_rev" never matches; no check when the
    // document is absent or deleted), store with the next revision, tell the
    // views (and of a deletion when the version says "_deleted":"YES").
    virtual std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                         bool postChangeNotification,
                                                         ODBError* error);
    // Stores a version that already has its "_id" and new "_rev" (store lock
    // held): version list, change log, views, notification when asked.
    virtual void insertDocument(const nlohmann::json& document, bool postChangeNotification);
    // Needs "_id" and the current "_rev"; stores a copy of the current
    // version with "_deleted":"YES" and the next revision.
    virtual bool deleteDocument(const nlohmann::json& document, bool postChangeNotification,
                                ODBError* error);
    // The current version's canonical text, or nothing.
    virtual std::optional<std::string> documentDataWithID(const std::string& documentID);
    // The same for several documents into `texts` (one entry per identifier,
    // null where there is none), shared rather than copied where the store
    // can; the texts stay valid as long as they are held, whatever is
    // written meanwhile. On the thread that would call documentDataWithID.
    virtual void currentTextsWithIDs(std::span<const std::string* const> documentIDs,
                                     std::vector<std::shared_ptr<const std::string>>& texts);
    // Every stored identifier, deleted ones included until compaction.
    virtual std::vector<std::string> allKeys();
    size_t documentCount() override;
    // A listing of the current versions, for debugging.
    virtual std::string description();
    // Removes the documents whose current version is a deletion
    // ("_deleted":"YES"). No change-log entry, view message or notification.
    virtual void compact();
    // A new view of the store's kind (not yet added).
    virtual std::shared_ptr<ODBView> createViewWithName(const std::string& name,
                                                        ODBView::MapBlock map,
                                                        ODBView::ReduceBlock reduce);

    // ---- Views ----

    // The named view's query; nothing when there is no such view.
    std::optional<ODBViewResult> resultForView(const std::string& viewName,
                                               const std::optional<std::string>& startKey,
                                               const std::optional<std::string>& endKey,
                                               bool reduce) override;
    using ODBDatabase::resultForView;
    // Makes a view of the store's kind, replaces any view of that name, and
    // queues every stored identifier so that the first query indexes all.
    virtual std::shared_ptr<ODBView> addViewWithName(const std::string& name, ODBView::MapBlock map,
                                                     ODBView::ReduceBlock reduce);
    std::shared_ptr<ODBView> viewWithName(const std::string& name);
    std::map<std::string, std::shared_ptr<ODBView>> views();

    // ---- Change log ----

    // The number of stored versions so far (never goes down).
    uint64_t currentChangeSequenceNumber();
    // Appends one entry; stores call it once per stored version.
    void updateChangeLogForDocumentID(const std::string& documentID);
    std::vector<std::string> changeLog();

    // Replication checkpoints: target database identifier to sequence
    // number. Guarded by their own lock.
    std::map<std::string, int64_t> replicationTimestamps();

    // Queues kODBDatabaseChangedNotification (object: this database) on the
    // main queue; returns at once, also on the main thread.
    void postChangeNotification();

    // ---- HTTP (ODBLocalDatabaseHTTP.cpp) ----

    // The database service's answers for this database; ODBHTTPRoutes
    // picks one per request. Writes (bulk POST, document PUT) are refused
    // unless `writable`; malformed bodies are refused before anything is
    // stored. Never fail: every answer is a status-200 JSON reply. Any
    // thread.
    // What a peer may write: a document's "_id" is not empty and at most
    // kMaxPeerIDBytes; its JSON text at most kMaxPeerDocumentBytes (a song
    // is about a kilobyte, a playlist of ten thousand songs well under
    // one MiB); a bulk holds at most kMaxPeerBulkDocuments (a large library
    // pushed whole; the body cap of the server bounds it too). Anything over
    // is refused whole with the error reply, nothing stored. A bulk is
    // stored kPeerBulkShare documents at a time, each share one store
    // transaction, so reads get their turn in between.
    static constexpr size_t kMaxPeerIDBytes = 1024;
    static constexpr size_t kMaxPeerDocumentBytes = 4u << 20;
    static constexpr size_t kMaxPeerBulkDocuments = 200000;
    static constexpr size_t kPeerBulkShare = 500;
    // Why a peer may not store this document (an empty or over-long "_id",
    // a text over kMaxPeerDocumentBytes), or nullptr. What is read from a
    // peer is held to the same rule.
    static const char* peerDocumentProblem(const nlohmann::json& document);
    // The caps a bulk POST is held to: kMaxPeerBulkDocuments and the
    // server's body cap unless a test sets smaller ones (before serving).
    BulkLimits peerBulkLimits() const;
    void setPeerBulkLimitsForTesting(BulkLimits limits);
    // GET of the database: its name, document count and identifier.
    ODBHTTPReply httpDatabaseInfo();
    // POST of the database: a bulk update, stored by httpBulkUpdate on the
    // server's background queue.
    ODBHTTPReply httpBulkPost(std::string body, bool writable);
    // GET of "_views/<name>[?<query>]" (`path`): the view's query.
    ODBHTTPReply httpViewQuery(const std::string& path);
    // PUT and GET of the document `path` (its identifier when the body
    // carries none).
    ODBHTTPReply httpPutDocument(const std::string& path, const std::string& body, bool writable);
    ODBHTTPReply httpGetDocument(const std::string& path);
    // The bulk POST's work, run apart from the server's queue.
    ODBHTTPReply httpBulkUpdate(const std::string& body);

    // ---- Push replication (ODBLocalDatabaseReplication.cpp) ----
    //
    // A push copies every version written since the target's checkpoint
    // into the target (local or remote), each carrying its predecessor's
    // revision, so that the target recomputes identical revisions. The
    // checkpoint is the source's sequence number read before the changed
    // identifiers. The entries go in the order of the documents' last
    // writes, in bulks that fit the target's bulkLimits (one bulk for a
    // target without caps); the checkpoint moves after each stored bulk
    // past the documents it completed, so a refused bulk is sent again by a
    // later push and nothing is skipped.
    // Blocking (remote targets); any thread but a view queue of this
    // database or the target's.

    // True when the target stored every entry and the checkpoint moved on.
    // False when the target gives no identifier, its revisions cannot be
    // read (checkpoint unchanged), a bulk failed (the checkpoint is where
    // the bulks before it brought it), or a document was in conflict (the
    // others are stored; the checkpoint stays before it). `sendAllTargetLacks` compares every
    // document with the target, whatever its checkpoint says (a target that
    // may have dropped documents); unlike clearing the checkpoint first, a
    // concurrent push that moves the checkpoint cannot cut this run short.
    bool replicateToTargetDatabase(ODBDatabase& target, bool sendAllTargetLacks = false);
    // The checkpoint stored under the target's databaseID (0 when none).
    int64_t replicationSequenceNumberForTargetDatabase(ODBDatabase& target);
    // Stores the checkpoint under the target's databaseID; nothing when the
    // target gives no identifier.
    void setReplicationSequenceNumber(int64_t sequenceNumber, ODBDatabase& target);
    // Sets that target's checkpoint to 0; nothing for an empty identifier.
    // The name is spelt so on purpose: callers use it as it stands.
    void clearReplicationSequenceNumberForTargetDatebaseID(const std::string& targetDatabaseID);
    // The identifiers written at or after the position of the change log
    // (each once); empty for a position at or beyond its end.
    std::unordered_set<std::string> documentIDsChangedSinceSequenceNumber(uint64_t sequenceNumber);
    // The same identifiers, each with the position of its last write,
    // ordered by that position: once every document up to one of them is
    // stored, that position plus one is a checkpoint that skips nothing.
    std::vector<std::pair<std::string, uint64_t>> documentIDsInChangeOrderSinceSequenceNumber(
        uint64_t sequenceNumber);
    // The bulk-update entries that bring a target holding `remoteRevision`
    // (nothing: no current version) up to the newest of `versions` (oldest
    // first). None when it is up to date, or when its revision is not in the
    // history (logged as a conflict).
    static std::vector<nlohmann::json> documentVersionToReplicateFromLocalVersions(
        const std::vector<nlohmann::json>& versions,
        const std::optional<std::string>& remoteRevision);
    // Copies of the versions, each with "_rev" set to the revision of the
    // one before (the first to `startingRevision`, or without "_rev").
    static std::vector<nlohmann::json> versionForBulkUpdateFromDocumentVersion(
        const std::vector<nlohmann::json>& versions,
        const std::optional<std::string>& startingRevision);
    // Applies those entries one at a time; false at the first refusal.
    static bool replicateDocumentVersions(const std::vector<nlohmann::json>& versions,
                                          ODBDatabase& target,
                                          const std::optional<std::string>& startingRevision);

    // Stores the current version of every document of `source` that this
    // database lacks (absent here, or deleted) and that `accept` takes,
    // under the revision the source gives it: what a push from the source
    // would leave current, so that the source's later pushes go on from it.
    // For documents this database dropped while the source kept them (a
    // peer's songs removed when it seemed gone): only the current versions
    // travel, one request each from a remote source. A version whose
    // revision is not "<generation>-<hash of its content>" is left out. The
    // number stored (one change notification when any), or nothing when the
    // source's documents could not be listed. *unread (optional): the
    // listed documents lacked here that the source did not give (no reply,
    // an error, a refused document), so that the copy is not whole.
    // `keepGoing` (optional) is asked before each document is read: false
    // ends the copy there (what is left counts as unread). Blocking (remote
    // sources); any thread but a view queue of either database.
    std::optional<size_t> copyCurrentVersionsLackedFrom(
        ODBDatabase& source, const std::function<bool(const nlohmann::json&)>& accept,
        size_t* unread = nullptr, const std::function<bool()>& keepGoing = nullptr);

    // Every stored version of one document as a document, oldest first
    // (empty when the identifier is not stored).
    using DocumentVersionReader =
        std::function<std::vector<nlohmann::json>(const std::string& documentID)>;
    // The same as their texts, put into `texts`. Any thread, several at
    // once (a map closure may call one on the threads that map a view's
    // documents): the texts handed to a thread stay valid until that
    // thread's next call of the same reader, or the reader's end.
    using DocumentTextReader =
        std::function<void(const std::string& documentID, std::vector<std::string_view>& texts)>;
    // A reader of the texts of every stored version of each document, as a
    // push sends them: here the canonical texts of replicationVersionReader's
    // versions; a store that holds texts may hand them out as they are.
    virtual DocumentTextReader replicationTextReader();

  protected:
    explicit ODBLocalDatabase(std::string name);

    // Second construction step, run by the factories once the object is
    // held by a shared_ptr: adds the "_all_docs" view.
    void finishInitialisation();

    // Makes a database of a store's kind and finishes it.
    template <class Store, class... Args>
    static std::shared_ptr<Store> makeDatabase(Args&&... args) {
        std::shared_ptr<Store> database(new Store(std::forward<Args>(args)...));
        database->finishInitialisation();
        return database;
    }

    // ---- Pieces of the write rule for the stores ----

    // A version the write rule makes of a document, before the conflict
    // check: its identifier, the "_rev" it names (the revision it replaces),
    // its new revision and its canonical text with that revision.
    struct NewVersion {
        std::string documentID;
        std::optional<std::string> givenRevision;
        std::string revision;
        std::string text;
        bool deletion = false;
    };
    // Makes the version of a document: refuses (false, log line, conflict
    // error) what prepareDocumentForWrite refuses and a document without a
    // next revision or canonical text; a missing "_id" becomes a new UUID.
    // The text and revision equal those of the copy that updateDocument
    // stores, made with one canonical writing of the document.
    static bool makeNewVersion(const nlohmann::json& document, NewVersion& version,
                               ODBError* error);
    // The same version for a document given as its canonical text (see
    // readCanonicalDocumentText), made without parsing it.
    static bool makeNewVersion(const CanonicalDocumentText& document, NewVersion& version,
                               ODBError* error);
    // The copy updateDocument answers: the document with the version's
    // "_id" and "_rev".
    static nlohmann::json storedDocument(const nlohmann::json& document, const NewVersion& version);
    // The store's part of the write rule for a version made by
    // makeNewVersion: the conflict check and the storing, as one step
    // (conflict error and false when refused). Throws std::logic_error
    // "implement storePreparedVersion" in this class.
    virtual bool storePreparedVersion(NewVersion& version, bool postChangeNotification,
                                      ODBError* error);
    // makeNewVersion, then storePreparedVersion.
    bool storeNewVersion(const nlohmann::json& document, bool postChangeNotification,
                         ODBError* error, NewVersion& version);
    // The documents' versions stored in order without notification,
    // stopping at the first refusal (its error to *error). The versions are
    // made a batch at a time on several threads (platform::parallelFor);
    // only the storing runs one by one, on the calling thread.
    bool storeDocumentsInOrder(const std::vector<nlohmann::json>& documents, ODBError* error);
    // The versions make(i, version, error) makes for i in [0, count), made
    // on several threads; made[i] says whether it could be, errors[i] why not.
    struct MadeVersions {
        std::vector<NewVersion> versions;
        std::vector<char> made;
        std::vector<ODBError> errors;
        // The index of the first that could not be made (or the count).
        size_t firstUnmade() const;
    };
    static MadeVersions makeNewVersions(
        size_t count, const std::function<bool(size_t, NewVersion&, ODBError*)>& make);
    // updateDocuments for versions already made (by makeNewVersion): stored
    // in order without notification, stopping at the first refusal (its
    // error to *error); one notification at the end in every case. The
    // stores take their lock or transaction once for all of them.
    virtual bool updatePreparedVersions(std::span<NewVersion> versions, ODBError* error);
    // The storing step of that, run by the stores inside their lock.
    bool storePreparedVersionsInOrder(std::span<NewVersion> versions, ODBError* error);
    // A copy of the document ready for the conflict check: refuses (false,
    // log line, conflict error) a non-object and an "_id" or "_rev" that is
    // not a string; adds a new UUID "_id" when missing.
    static bool prepareDocumentForWrite(const nlohmann::json& document, nlohmann::json& copy,
                                        ODBError* error);
    // The "_id" of a document to delete; nothing, with the conflict error,
    // when it is not an object with a string "_id" and a string "_rev".
    static std::optional<std::string> documentIDForDeletion(const nlohmann::json& document,
                                                            ODBError* error);
    // True when `current` (nothing: absent or deleted) allows storing `copy`.
    static bool revisionAllowsWrite(const std::optional<nlohmann::json>& current,
                                    const nlohmann::json& copy);
    // The same with the "_rev" the written document names (nothing: none).
    static bool revisionAllowsWrite(const std::optional<nlohmann::json>& current,
                                    const std::optional<std::string>& givenRevision);
    static void setConflictError(ODBError* error);
    // Snapshot of the views, taken under the views lock.
    std::vector<std::shared_ptr<ODBView>> viewList();
    void tellViewsOfInsertion(const std::string& documentID);
    void tellViewsOfDeletion(const std::string& documentID);
    // True when the version's "_deleted" is the string "YES".
    static bool isDeletion(const nlohmann::json& version);
    // Stores the view under its name (replacing one) and points it here.
    void storeView(const std::shared_ptr<ODBView>& view);

    // The store's part of a push: a reader of the versions of each
    // identifier, made after the changed identifiers were taken (a store
    // may answer from a snapshot taken here). Throws std::logic_error
    // "implement replicateToTargetDatabase:" in this class.
    virtual DocumentVersionReader replicationVersionReader();

  private:
    std::atomic<size_t> peerMaxBulkDocuments_;
    std::atomic<size_t> peerMaxBodyBytes_;  // set by the constructor

    const std::string name_;
    const std::string databaseID_;

    std::mutex viewsMutex_;
    std::map<std::string, std::shared_ptr<ODBView>> views_;  // guarded by viewsMutex_

    std::mutex changeLogMutex_;
    std::vector<std::string> changeLog_;  // guarded by changeLogMutex_

    int64_t checkpointForTargetID(const std::string& targetDatabaseID);
    void setCheckpointForTargetID(const std::string& targetDatabaseID, int64_t sequenceNumber);
    // Moves the checkpoint up to `sequenceNumber`, never down: pushes to one
    // target may overlap, and the one that read the older sequence number
    // may end last.
    void advanceCheckpointForTargetID(const std::string& targetDatabaseID, int64_t sequenceNumber);

    std::mutex replicationMutex_;
    std::map<std::string, int64_t> replicationTimestamps_;  // guarded by replicationMutex_
};
