// Push replication: checkpoints, the choice of versions to send, and the
// target's current revisions.
#include <algorithm>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/SystemLog.h"

namespace {

using json = nlohmann::json;

std::optional<std::string> revisionOf(const json& version) {
    auto rev = version.find(kODBRevFieldKey);
    if (rev == version.end() || !rev->is_string()) return std::nullopt;
    return rev->get<std::string>();
}

// Sets each version's "_rev" to the revision of the one before it (the
// first's to `previous`, or removes it), in place.
void chainRevisions(std::vector<json>& versions, std::optional<std::string> previous) {
    for (auto& entry : versions) {
        auto own = revisionOf(entry);
        if (previous) {
            entry[kODBRevFieldKey] = std::move(*previous);
        } else {
            entry.erase(kODBRevFieldKey);
        }
        previous = std::move(own);
    }
}

// Appends the entries that bring a target lacking the document up to its
// newest version: the versions' texts (oldest first, as stored), each with
// "_rev" set to the revision of the one before it and the first without
// "_rev", the canonical texts chainRevisions gives. A text that
// readCanonicalDocumentText reads is changed as text; others are parsed
// (left out when they are not JSON objects, as the version reader leaves
// them). False when an entry has no canonical text.
bool appendChainedTexts(const std::vector<std::string_view>& texts,
                        std::vector<std::string>& entries) {
    std::optional<std::string> previous;
    for (const std::string_view text : texts) {
        std::optional<std::string> own;
        ODBDatabase::CanonicalDocumentText canonical;
        if (ODBDatabase::readCanonicalDocumentText(text, canonical)) {
            if (canonical.revision) own = std::string(*canonical.revision);
            entries.push_back(canonical.withRevision(previous));
        } else {
            auto version = ODBDatabase::objectFromSerializedData(text);
            if (!version || !version->is_object()) continue;
            own = revisionOf(*version);
            if (previous) {
                (*version)[kODBRevFieldKey] = *previous;
            } else {
                version->erase(kODBRevFieldKey);
            }
            auto entry = ODBDatabase::serializedDataForObject(*version);
            if (!entry) return false;
            entries.push_back(std::move(*entry));
        }
        previous = std::move(own);
    }
    return true;
}

}  // namespace

// ---- The target's side ----

namespace {

// The revisions of one group of identifiers into `revisions`; false when a
// query gave nothing.
bool readLastRevisions(ODBDatabase& target, std::span<const std::string> documentIDs,
                       std::map<std::string, std::string>& revisions) {
    // The target orders identifiers either case-insensitively (in memory) or
    // by their bytes (SQLite), and the two ranges of a mixed-case set can
    // differ (["B", "a"] against ["a", "B"]): ask for each range that
    // differs, so that every identifier is covered whichever the store.
    auto [ciFirst, ciLast] = std::minmax_element(
        documentIDs.begin(), documentIDs.end(),
        [](const auto& a, const auto& b) { return QXUnicode::compareCaseInsensitive(a, b) < 0; });
    auto [byteFirst, byteLast] = std::minmax_element(documentIDs.begin(), documentIDs.end());
    std::vector<std::pair<std::string, std::string>> ranges{{*ciFirst, *ciLast}};
    if (*byteFirst != *ciFirst || *byteLast != *ciLast) ranges.emplace_back(*byteFirst, *byteLast);
    for (const auto& [first, last] : ranges) {
        auto rows = target.resultForView(kODBAllDocsViewName, first, last, false);
        if (!rows) return false;
        for (const auto& row : *rows) {
            const json& value = row.value();
            if (!value.is_object()) continue;
            auto rev = value.find(kODBRevFieldKey);
            if (rev != value.end() && rev->is_string())
                revisions[row.key()] = rev->get<std::string>();
        }
    }
    return true;
}

// The same for sorted identifiers, a group too many for one reply asked for
// again in halves.
bool readLastRevisionsInHalves(ODBDatabase& target, std::span<const std::string> documentIDs,
                               std::map<std::string, std::string>& revisions) {
    if (readLastRevisions(target, documentIDs, revisions)) return true;
    if (documentIDs.size() < 2) return false;
    const size_t half = documentIDs.size() / 2;
    return readLastRevisionsInHalves(target, documentIDs.first(half), revisions) &&
           readLastRevisionsInHalves(target, documentIDs.subspan(half), revisions);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ODBDatabase::lastRevisionsForDocumentWithIDs(
    const std::vector<std::string>& documentIDs) {
    std::map<std::string, std::string> revisions;
    if (documentIDs.empty()) return revisions;
    const auto limits = bulkLimits();
    if (!limits) {
        if (!readLastRevisions(*this, documentIDs, revisions)) return std::nullopt;
        return revisions;
    }
    std::vector<std::string> sorted(documentIDs);
    std::sort(sorted.begin(), sorted.end());
    const size_t group = std::max<size_t>(limits->maxDocuments, 1);
    for (size_t start = 0; start < sorted.size(); start += group) {
        auto ids = std::span<const std::string>(sorted).subspan(
            start, std::min(group, sorted.size() - start));
        if (!readLastRevisionsInHalves(*this, ids, revisions)) return std::nullopt;
    }
    return revisions;
}

// ---- Checkpoints ----

int64_t ODBLocalDatabase::checkpointForTargetID(const std::string& targetDatabaseID) {
    std::lock_guard lock(replicationMutex_);
    auto it = replicationTimestamps_.find(targetDatabaseID);
    return it == replicationTimestamps_.end() ? 0 : it->second;
}

void ODBLocalDatabase::setCheckpointForTargetID(const std::string& targetDatabaseID,
                                                int64_t sequenceNumber) {
    if (targetDatabaseID.empty()) return;
    std::lock_guard lock(replicationMutex_);
    replicationTimestamps_[targetDatabaseID] = sequenceNumber;
}

void ODBLocalDatabase::advanceCheckpointForTargetID(const std::string& targetDatabaseID,
                                                    int64_t sequenceNumber) {
    if (targetDatabaseID.empty()) return;
    std::lock_guard lock(replicationMutex_);
    int64_t& checkpoint = replicationTimestamps_[targetDatabaseID];
    checkpoint = std::max(checkpoint, sequenceNumber);
}

int64_t ODBLocalDatabase::replicationSequenceNumberForTargetDatabase(ODBDatabase& target) {
    const std::string targetID = target.databaseID();
    return targetID.empty() ? 0 : checkpointForTargetID(targetID);
}

void ODBLocalDatabase::setReplicationSequenceNumber(int64_t sequenceNumber, ODBDatabase& target) {
    setCheckpointForTargetID(target.databaseID(), sequenceNumber);
}

void ODBLocalDatabase::clearReplicationSequenceNumberForTargetDatebaseID(
    const std::string& targetDatabaseID) {
    setCheckpointForTargetID(targetDatabaseID, 0);
}

std::unordered_set<std::string> ODBLocalDatabase::documentIDsChangedSinceSequenceNumber(
    uint64_t sequenceNumber) {
    std::lock_guard lock(changeLogMutex_);
    std::unordered_set<std::string> changed;
    for (size_t i = sequenceNumber; i < changeLog_.size(); ++i) changed.insert(changeLog_[i]);
    return changed;
}

std::vector<std::pair<std::string, uint64_t>>
ODBLocalDatabase::documentIDsInChangeOrderSinceSequenceNumber(uint64_t sequenceNumber) {
    std::lock_guard lock(changeLogMutex_);
    std::vector<std::pair<std::string, uint64_t>> ordered;
    std::unordered_set<std::string_view> seen;
    // From the end: the first sight of an identifier is its last write.
    for (size_t i = changeLog_.size(); i > sequenceNumber; --i) {
        const std::string& documentID = changeLog_[i - 1];
        if (seen.insert(documentID).second) ordered.emplace_back(documentID, i - 1);
    }
    std::reverse(ordered.begin(), ordered.end());
    return ordered;
}

// ---- Choosing the versions ----

std::vector<json> ODBLocalDatabase::versionForBulkUpdateFromDocumentVersion(
    const std::vector<json>& versions, const std::optional<std::string>& startingRevision) {
    std::vector<json> entries(versions);
    chainRevisions(entries, startingRevision);
    return entries;
}

std::vector<json> ODBLocalDatabase::documentVersionToReplicateFromLocalVersions(
    const std::vector<json>& versions, const std::optional<std::string>& remoteRevision) {
    if (!remoteRevision) return versionForBulkUpdateFromDocumentVersion(versions, std::nullopt);
    auto match = std::find_if(versions.begin(), versions.end(), [&](const json& version) {
        return revisionOf(version) == remoteRevision;
    });
    if (match == versions.end()) {
        platform::systemLogf("encountered conflict during replication, giving up for now");
        return {};
    }
    if (match + 1 == versions.end()) return {};
    return versionForBulkUpdateFromDocumentVersion(std::vector<json>(match + 1, versions.end()),
                                                   remoteRevision);
}

bool ODBLocalDatabase::replicateDocumentVersions(
    const std::vector<json>& versions, ODBDatabase& target,
    const std::optional<std::string>& startingRevision) {
    for (const auto& entry : versionForBulkUpdateFromDocumentVersion(versions, startingRevision)) {
        if (!target.updateDocument(entry)) return false;
    }
    return true;
}

// ---- The push ----

ODBLocalDatabase::DocumentVersionReader ODBLocalDatabase::replicationVersionReader() {
    throw std::logic_error("implement replicateToTargetDatabase:");
}

ODBLocalDatabase::DocumentTextReader ODBLocalDatabase::replicationTextReader() {
    // The texts are made here, so they are held by the reader: one list per
    // calling thread, so that a thread's texts stay as they are while other
    // threads read (map closures run on several threads at once).
    struct Held {
        std::mutex mutex;
        std::unordered_map<std::thread::id, std::vector<std::string>> byThread;
    };
    auto held = std::make_shared<Held>();
    return [versionsOf = replicationVersionReader(), held](const std::string& documentID,
                                                           std::vector<std::string_view>& texts) {
        std::vector<std::string> made;
        for (const auto& version : versionsOf(documentID)) {
            if (auto text = serializedDataForObject(version)) made.push_back(std::move(*text));
        }
        std::lock_guard lock(held->mutex);
        // Map nodes never move, so other threads' lists stay where they are.
        auto& mine = held->byThread[std::this_thread::get_id()];
        mine = std::move(made);
        texts.assign(mine.begin(), mine.end());
    };
}

bool ODBLocalDatabase::replicateToTargetDatabase(ODBDatabase& target, bool sendAllTargetLacks) {
    // The checkpoint is kept under the identifier read once here, so that a
    // target restarted during the run (a new identifier) is never credited
    // with what its predecessor received.
    const std::string targetID = target.databaseID();
    if (targetID.empty()) {
        QXLogWithLevel(2, "replication of %s: the target gives no database identifier",
                       name().c_str());
        return false;
    }
    // The checkpoint is read once, here: another push to the same target may
    // move it at any time.
    const int64_t checkpoint = sendAllTargetLacks ? 0 : checkpointForTargetID(targetID);
    // Read before the changed identifiers: a write that lands between the
    // two reads is sent now and again next time, never skipped.
    const uint64_t sequenceNumber = currentChangeSequenceNumber();
    const auto changed = documentIDsInChangeOrderSinceSequenceNumber(
        static_cast<uint64_t>(std::max<int64_t>(checkpoint, 0)));

    std::vector<std::string> changedIDs;
    changedIDs.reserve(changed.size());
    for (const auto& entry : changed) changedIDs.push_back(entry.first);
    auto remoteRevisions = target.lastRevisionsForDocumentWithIDs(changedIDs);
    if (!remoteRevisions) {
        QXLogWithLevel(2, "replication of %s: the target's revisions could not be read",
                       name().c_str());
        return false;
    }

    // What one bulk may hold: a peer refuses a bulk over its caps whole.
    const auto limits = target.bulkLimits();
    constexpr size_t kBulkFrame = 11;  // {"docs":[ and ]}
    std::vector<std::string> entries;
    size_t entriesBytes = kBulkFrame;
    size_t bulksSent = 0;
    // The checkpoint once the entries gathered so far are stored: every
    // document whose last write lies before it is complete in them.
    int64_t completeBefore = checkpoint;
    // After a conflict the checkpoint stays before that document.
    size_t conflicts = 0;
    auto sendBulk = [&]() {
        ++bulksSent;
        if (!target.updateDocumentsWithTexts(entries)) {
            QXLogWithLevel(2,
                           "replication of %s: the target did not store a bulk update of %zu "
                           "document(s), checkpoint kept at %lld",
                           name().c_str(), entries.size(),
                           static_cast<long long>(checkpointForTargetID(targetID)));
            return false;
        }
        // Never back: a full comparison starts below the stored checkpoint.
        if (conflicts == 0) advanceCheckpointForTargetID(targetID, completeBefore);
        entries.clear();
        entriesBytes = kBulkFrame;
        return true;
    };
    auto append = [&](std::string entry) {
        if (limits && !entries.empty() &&
            (entries.size() + 1 > limits->maxDocuments ||
             entriesBytes + entry.size() + 1 > limits->maxBodyBytes)) {
            if (!sendBulk()) return false;
        }
        entriesBytes += entry.size() + 1;
        entries.push_back(std::move(entry));
        return true;
    };

    DocumentTextReader textsOf = replicationTextReader();
    std::vector<std::string> documentEntries;
    std::vector<std::string_view> texts;
    for (const auto& [documentID, lastWrite] : changed) {
        std::optional<std::string> remoteRevision;
        if (auto it = remoteRevisions->find(documentID); it != remoteRevisions->end())
            remoteRevision = it->second;
        textsOf(documentID, texts);
        documentEntries.clear();
        bool written = true;
        if (!remoteRevision) {
            // The target lacks the document: its whole history goes.
            written = appendChainedTexts(texts, documentEntries);
        } else {
            std::vector<json> versions;
            for (const auto text : texts) {
                auto version = objectFromSerializedData(text);
                if (version && version->is_object()) versions.push_back(std::move(*version));
            }
            auto chained = documentVersionToReplicateFromLocalVersions(versions, remoteRevision);
            if (chained.empty() &&
                std::none_of(versions.begin(), versions.end(),
                             [&](const json& v) { return revisionOf(v) == remoteRevision; })) {
                ++conflicts;
            }
            for (const auto& entry : chained) {
                auto text = serializedDataForObject(entry);
                if (!text) {
                    written = false;
                    break;
                }
                documentEntries.push_back(std::move(*text));
            }
        }
        if (!written) {
            QXLogWithLevel(2, "replication of %s: a version of %s has no canonical text",
                           name().c_str(), documentID.c_str());
            return false;
        }
        for (auto& entry : documentEntries) {
            if (!append(std::move(entry))) return false;
        }
        completeBefore =
            std::min(static_cast<int64_t>(lastWrite) + 1, static_cast<int64_t>(sequenceNumber));
    }
    // The last bulk; an empty one too when nothing else went.
    completeBefore = static_cast<int64_t>(sequenceNumber);
    if ((!entries.empty() || bulksSent == 0) && !sendBulk()) return false;
    if (conflicts > 0) {
        // The other documents were stored, but these versions were not: the
        // push is not complete and the checkpoint stays before them, so
        // that they are tried again.
        QXLogWithLevel(2,
                       "replication of %s: %zu document(s) in conflict were not stored, checkpoint "
                       "kept at %lld",
                       name().c_str(), conflicts,
                       static_cast<long long>(checkpointForTargetID(targetID)));
        return false;
    }
    advanceCheckpointForTargetID(targetID, static_cast<int64_t>(sequenceNumber));
    return true;
}

// ---- Copying a source's current versions ----

namespace {

// The hash of a revision "<generation>-<32 lower-case hex digits>" (a
// generation of 1 to 18 digits, not 0); nothing for another form.
std::optional<std::string_view> hashOfRevision(std::string_view revision) {
    const size_t dash = revision.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 18) return std::nullopt;
    if (!std::all_of(revision.begin(), revision.begin() + dash,
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::string_view hash = revision.substr(dash + 1);
    if (hash.size() != 32 || !std::all_of(hash.begin(), hash.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    if (revision.substr(0, dash).find_first_not_of('0') == std::string_view::npos)
        return std::nullopt;  // generation 0
    return hash;
}

}  // namespace

std::optional<size_t> ODBLocalDatabase::copyCurrentVersionsLackedFrom(
    ODBDatabase& source, const std::function<bool(const json&)>& accept, size_t* unread,
    const std::function<bool()>& keepGoing) {
    if (unread) *unread = 0;
    // Only the identifiers are kept: the listing's rows go before the first
    // document is asked for. A peer's listing may make hundreds of megabytes
    // of rows, the documents take one request each, and the remote client
    // gives a large reply's memory back before its next request.
    std::vector<std::string> documentIDs;
    {
        auto rows = source.resultForView(kODBAllDocsViewName, std::nullopt, std::nullopt, false);
        if (!rows) return std::nullopt;
        documentIDs.reserve(rows->size());
        for (const auto& row : *rows) documentIDs.push_back(row.key());
    }
    size_t stored = 0;
    for (size_t i = 0; i < documentIDs.size(); ++i) {
        const std::string& documentID = documentIDs[i];
        // What is held here is the source's pushes' to bring up to date.
        if (documentWithID(documentID)) continue;
        if (keepGoing && !keepGoing()) {
            if (unread) *unread += documentIDs.size() - i;
            break;
        }
        auto document = source.documentWithID(documentID);
        if (!document) {
            if (unread) ++*unread;
            continue;
        }
        if (!document->is_object() || isDeletion(*document)) continue;
        auto id = document->find(kODBIdFieldKey);
        auto rev = revisionOf(*document);
        if (id == document->end() || *id != documentID || !rev) continue;
        auto hash = hashOfRevision(*rev);
        if (!hash || md5HashForDocument(*document) != *hash) {
            QXLogWithLevel(1, "%s: %s's revision does not name its content; not copied",
                           name().c_str(), documentID.c_str());
            continue;
        }
        if (accept && !accept(*document)) continue;
        auto text = serializedDataForObject(*document);
        if (!text) continue;
        // Stored as a new document is: only while none is current here.
        NewVersion version{documentID, std::nullopt, std::move(*rev), std::move(*text), false};
        if (storePreparedVersion(version, false, nullptr)) ++stored;
    }
    if (stored > 0) postChangeNotification();
    return stored;
}
