// Documents, revisions and the canonical JSON form shared by every database.
//
// A document is a JSON object (nlohmann::json) with three reserved members:
// "_id" (string identifier), "_rev" (revision string "<generation>-<md5 hex>")
// and "_deleted" (the string "YES", only in a version that records a
// deletion). The revision hash is the MD5 of the canonical JSON text of the
// document without "_rev", so equal contents give equal revisions on every
// instance.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelDB/ODBEmittedValue.h"

inline constexpr const char* kODBIdFieldKey = "_id";
inline constexpr const char* kODBRevFieldKey = "_rev";
inline constexpr const char* kODBDeletedKey = "_deleted";
// The value of "_deleted" in a deletion version.
inline constexpr const char* kODBDeletedValue = "YES";

inline constexpr const char* kODBErrorDomain = "kODBErrorDomain";
inline constexpr long kDocumentUpdateConflictError = 1;

// Posted on the main queue after a change; object: the database.
inline constexpr const char* kODBDatabaseChangedNotification = "kODBDatabaseChangedNotification";

// The view every local database has.
inline constexpr const char* kODBAllDocsViewName = "_all_docs";

// An error handed back through an out-parameter beside a false or absent
// result. The database reports only kDocumentUpdateConflictError: a revision
// that does not match, and also a document it refuses to store (not an
// object, "_id" or "_rev" not a string, generation out of range, content
// without a JSON form), which is logged with its reason.
struct ODBError {
    std::string domain;
    long code = 0;

    static ODBError conflictError() {
        return ODBError{kODBErrorDomain, kDocumentUpdateConflictError};
    }
};

// Rows of a view query.
using ODBViewResult = std::vector<ODBEmittedValue>;

// The abstract database that local and remote databases extend. Instances
// are always held by std::shared_ptr (the change notification carries one).
// The class operations keep no state and may run on any thread.
class ODBDatabase : public std::enable_shared_from_this<ODBDatabase> {
  public:
    virtual ~ODBDatabase() = default;
    ODBDatabase(const ODBDatabase&) = delete;
    ODBDatabase& operator=(const ODBDatabase&) = delete;

    // ---- Canonical JSON ----

    // The canonical text of an object or array: compact, object members in
    // ascending byte order of their keys, strings escaped as `"`, `\\`, \b
    // \t \n \f \r and \u00xx (lower-case hex) for other control characters,
    // everything else ("/" and non-ASCII included) raw; integers in plain
    // decimal. Nothing (and one system-log line with the reason and where it
    // was met) for another top-level type, NaN or an infinity, a string that
    // is not UTF-8, binary values, or nesting deeper than 512 levels.
    static std::optional<std::string> jsonStringForObject(const nlohmann::json& object);
    // The UTF-8 bytes of jsonStringForObject (the same std::string).
    static std::optional<std::string> serializedDataForObject(const nlohmann::json& object);

    // The canonical text of a document object without its "_rev" member,
    // and where that member goes, so that the text of a new version is made
    // from the one written for its revision hash instead of writing the
    // document twice.
    struct RevisionlessText {
        std::string text;
        size_t revisionOffset = 0;
        bool membersBefore = false;
        bool membersAfter = false;
        // jsonStringForObject of the document with "_rev" set to `revision`
        // (std::logic_error when it is not UTF-8).
        std::string withRevision(std::string_view revision) const;
    };
    // Nothing (and a system-log line) when jsonStringForObject would give
    // nothing for the document, or it is not an object.
    static std::optional<RevisionlessText> canonicalTextWithoutRevision(
        const nlohmann::json& document);
    // The same into `into`, whose text keeps its capacity; false for nothing.
    static bool canonicalTextWithoutRevision(const nlohmann::json& document,
                                             RevisionlessText& into);

    // Where the reserved members stand in a document's canonical text, read
    // without parsing it, so that a version can be stored or sent as text.
    struct CanonicalDocumentText {
        std::string_view text;
        std::string_view documentID;               // "_id"
        std::optional<std::string_view> revision;  // "_rev", when present
        bool deletion = false;                     // "_deleted" is "YES"
        // The bytes of the "_rev" member and the comma that goes with it
        // (an empty range where it would stand when there is none), and
        // whether members stand before and after it: the text without them
        // is the document's RevisionlessText.
        size_t revisionBegin = 0;
        size_t revisionEnd = 0;
        bool membersBefore = false;
        bool membersAfter = false;

        RevisionlessText revisionless() const;
        // The same into `into`, whose text keeps its capacity.
        void revisionless(RevisionlessText& into) const;
        // The canonical text of the document with "_rev" set to `revision`
        // (none: without "_rev"), made from this text.
        std::string withRevision(std::optional<std::string_view> revision) const;
    };
    // True when `text` is byte for byte the canonical text of the object it
    // denotes (jsonStringForObject of its parse) and that object has a
    // string "_id", a string "_rev" or none, no key or "_id"/"_rev" value
    // written with an escape, and no number with a fraction or exponent.
    // False for anything else, which the caller then parses. Any thread.
    static bool readCanonicalDocumentText(std::string_view text, CanonicalDocumentText& into);

    // Parses JSON text whose top level is an object or an array (at most 512
    // levels; integers that fit a signed 64-bit integer are signed integers,
    // larger ones up to 2^64 - 1 unsigned integers, so that they are written
    // back unchanged; others become doubles). Nothing, without a log line,
    // for anything else.
    static std::optional<nlohmann::json> objectFromSerializedData(std::string_view data);
    // As objectFromSerializedData, but any other valid UTF-8 text comes back
    // as a JSON string holding the text. Nothing only for invalid UTF-8.
    static std::optional<nlohmann::json> objectFromUTF8Bytes(std::string_view text);

    // ---- Database operations (throw std::logic_error "generic stub called"
    // in this class) ----

    // The current version, or nothing when unknown or deleted.
    virtual std::optional<nlohmann::json> documentWithID(const std::string& documentID);
    // The view's rows in the key range (no bound when nullopt); nothing when
    // there is no such view, or reduce was asked of a view without reduce.
    virtual std::optional<ODBViewResult> resultForView(const std::string& viewName,
                                                       const std::optional<std::string>& startKey,
                                                       const std::optional<std::string>& endKey,
                                                       bool reduce);
    // The whole key range.
    std::optional<ODBViewResult> resultForView(const std::string& viewName, bool reduce);

    // Stores each document in order and stops at the first failure (whose
    // error goes to *error when given). True when all were stored.
    virtual bool updateDocuments(const std::vector<nlohmann::json>& documents,
                                 ODBError* error = nullptr);
    // updateDocuments for documents given as their canonical texts
    // (jsonStringForObject of each), with the same result: this class
    // parses them (false when one is not a JSON object); a remote database
    // sends them as they stand.
    virtual bool updateDocumentsWithTexts(const std::vector<std::string>& texts,
                                          ODBError* error = nullptr);
    // The stored document with its "_id" and new "_rev", or nothing.
    virtual std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                         ODBError* error = nullptr);
    // Needs "_id" and the current "_rev".
    virtual bool deleteDocument(const nlohmann::json& document, ODBError* error = nullptr);
    virtual bool deleteDocuments(const std::vector<nlohmann::json>& documents,
                                 ODBError* error = nullptr);
    // Stored identifiers, deleted ones included until compaction.
    virtual size_t documentCount();
    // Empty when the database cannot tell it (a remote one that does not
    // answer).
    virtual std::string databaseID();

    // What one bulk update into this database, or one reply read from it,
    // may hold: a remote database has the caps of the peer's service;
    // nothing (no cap) for a database of this process.
    struct BulkLimits {
        size_t maxDocuments = 0;
        size_t maxBodyBytes = 0;
    };
    virtual std::optional<BulkLimits> bulkLimits() { return std::nullopt; }

    // ---- Replication (ODBLocalDatabaseReplication.cpp) ----

    // The current "_rev" of the given identifiers, from a query of
    // "_all_docs" over their case-insensitive range and, when it differs,
    // one over their byte-order range, so that both kinds of store answer
    // every identifier (rows of identifiers inside a range that were not
    // asked for are included). Empty, without a query, for no identifiers;
    // nothing when a query gives nothing (no reply from a remote database).
    // With bulkLimits, the identifiers are asked for bulkLimits().
    // maxDocuments at a time, in byte order; a range whose reply is refused
    // (more rows than a reply may hold: the peer holds other documents in
    // it) is asked again in halves, down to single identifiers.
    std::optional<std::map<std::string, std::string>> lastRevisionsForDocumentWithIDs(
        const std::vector<std::string>& documentIDs);

  protected:
    ODBDatabase() = default;
};
