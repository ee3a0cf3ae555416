/*
 * Turns documents into revisioned versions and passes them to a store that a subclass supplies,
 * while keeping the views and the change log itself. A write has two steps: makeNewVersion derives
 * identifier, revision and text from the document alone, so batches can run it on several threads,
 * and the subclass's storePreparedVersion then checks for a conflict and stores, in list order.
 * Views, change log and replication timestamps each have their own mutex. The object must be owned
 * by a shared_ptr before finishInitialisation, storeView or postChangeNotification runs, since
 * they need shared_from_this.
 */
#include "OrvelDB/ODBLocalDatabase.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/QXKit/QXData.h"
#include "OrvelDB/QXKit/QXString.h"
#include "platform/NotificationCenter.h"
#include "platform/ParallelFor.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The generation of a revision text: leading blanks, an optional sign and
// decimal digits before the first "-"; 0 without digits. Nothing when it
// does not fit a signed 64-bit integer.
std::optional<int64_t> generationOfRevision(std::string_view rev) {
    // Without a "-" find gives npos and the whole text is kept. "12-ab" leaves "12"; "ab" has no
    // digits and ends as 0.
    std::string_view text = rev.substr(0, rev.find('-'));
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, as signed overflow is undefined. The maximum ends in 5807:
        // after all its digits but the last, a 7 still passes, while an 8 lowers the quotient by
        // one and is refused.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

ODBLocalDatabase::ODBLocalDatabase(std::string name)
    : peerMaxBulkDocuments_(kMaxPeerBulkDocuments),
      peerMaxBodyBytes_(ODBHTTPServer::kMaxBodyBytes),
      name_(std::move(name)),
      databaseID_(QXString::UUID()) {}

ODBLocalDatabase::~ODBLocalDatabase() = default;

// Separate from the constructor because addViewWithName calls the virtual createViewWithName and,
// through storeView, shared_from_this; neither works for a subclass object still being
// constructed.
void ODBLocalDatabase::finishInitialisation() {
    addViewWithName(
        kODBAllDocsViewName,
        [](ODBView& view, const nlohmann::json& document) {
            auto id = document.find(kODBIdFieldKey);
            auto rev = document.find(kODBRevFieldKey);
            // A document without a string identifier or without a revision gets no row. The
            // revision's type is not checked; it goes into the row as it is.
            if (id == document.end() || !id->is_string() || rev == document.end()) return;
            view.emitValue(nlohmann::json{{kODBRevFieldKey, *rev}}, id->get<std::string>());
        },
        ODBView::standardReduceBlock());
}

// ---- Revisions ----

std::optional<std::string> ODBLocalDatabase::serializedDataForDocument(
    const nlohmann::json& document) {
    return serializedDataForObject(document);
}

// The hash leaves "_rev" out, so it depends on the content and not on the revision it replaces:
// {"_id":"a","_rev":"1-x","n":1} hashes like {"_id":"a","n":1}. The document is copied only when
// there is a "_rev" to take out. Gives nothing when the document cannot be serialized.
std::optional<std::string> ODBLocalDatabase::md5HashForDocument(const nlohmann::json& document) {
    std::optional<std::string> text;
    if (document.is_object() && document.contains(kODBRevFieldKey)) {
        nlohmann::json copy = document;
        copy.erase(kODBRevFieldKey);
        text = serializedDataForDocument(copy);
    } else {
        text = serializedDataForDocument(document);
    }
    if (!text) return std::nullopt;
    return QXData::md5DigestString(*text);
}

namespace {

// The generation of the next revision of a document: 1 without "_rev", else
// the current one plus one. Nothing (and a log line) when "_rev" is not a
// string or the generation is out of range.
std::optional<int64_t> nextGeneration(std::string_view rev);

std::optional<int64_t> nextGeneration(const nlohmann::json& document) {
    if (!document.is_object()) return 1;
    auto rev = document.find(kODBRevFieldKey);
    if (rev == document.end()) return 1;
    // A JSON null counts as present and is refused too; only a missing "_rev" means a first
    // revision.
    if (!rev->is_string()) {
        platform::systemLogf("refusing a document whose _rev is not a string");
        return std::nullopt;
    }
    return nextGeneration(std::string_view(rev->get_ref<const std::string&>()));
}

// The same for a document whose "_rev" is `rev`.
std::optional<int64_t> nextGeneration(std::string_view rev) {
    // "1-ab" gives 2. A text without leading digits reads as 0 and so gives 1, like a new
    // document.
    auto previous = generationOfRevision(rev);
    // A generation that could not grow again would leave the document
    // unchangeable for good: refused like one that overflows.
    if (!previous || *previous >= std::numeric_limits<int64_t>::max() - 1) {
        platform::systemLogf("refusing a document whose _rev generation is out of range");
        return std::nullopt;
    }
    // The check above lets through at most the maximum minus two, so the addition cannot overflow.
    return *previous + 1;
}

}  // namespace

// The generation comes first, so a refused document is not serialized or hashed. A "_rev" of
// "2-ab" gives "3-" followed by the hash of the content without "_rev".
std::optional<std::string> ODBLocalDatabase::nextRevisionStringForDocument(
    const nlohmann::json& document) {
    auto generation = nextGeneration(document);
    if (!generation) return std::nullopt;
    auto hash = md5HashForDocument(document);
    if (!hash) return std::nullopt;
    return std::to_string(*generation) + "-" + *hash;
}

// ---- Documents ----

std::optional<nlohmann::json> ODBLocalDatabase::documentWithID(const std::string& documentID) {
    auto data = documentDataWithID(documentID);
    if (!data) return std::nullopt;
    return documentFromData(*data);
}

// Text that does not parse, a value that is not an object and a deletion marker all give nothing.
// A caller of documentWithID therefore cannot tell a deleted document from one that was never
// stored; documentDataWithID returns the raw text for that.
std::optional<nlohmann::json> ODBLocalDatabase::documentFromData(std::string_view text) {
    auto document = objectFromSerializedData(text);
    if (!document || !document->is_object() || isDeletion(*document)) return std::nullopt;
    return document;
}

// The short forms ask for a change notification per call; the batch methods pass false for each
// document and post one at the end.
std::optional<nlohmann::json> ODBLocalDatabase::updateDocument(const nlohmann::json& document,
                                                               ODBError* error) {
    return updateDocument(document, true, error);
}

bool ODBLocalDatabase::deleteDocument(const nlohmann::json& document, ODBError* error) {
    return deleteDocument(document, true, error);
}

// The notification goes out on failure as well, because documents stored before the failing one
// stay stored.
bool ODBLocalDatabase::updateDocuments(const std::vector<nlohmann::json>& documents,
                                       ODBError* error) {
    bool ok = storeDocumentsInOrder(documents, error);
    postChangeNotification();
    return ok;
}

bool ODBLocalDatabase::storeNewVersion(const nlohmann::json& document, bool postChangeNotification,
                                       ODBError* error, NewVersion& version) {
    // The revision and text depend on the document alone: made before the
    // store's step, which covers only the conflict check and the storing.
    return makeNewVersion(document, version, error) &&
           storePreparedVersion(version, postChangeNotification, error);
}

// Makes the versions of a batch in parallel, then stores them one after another in list order. The
// first document that cannot be made or stored ends the run; those before it remain stored, those
// after it are not tried.
bool ODBLocalDatabase::storeDocumentsInOrder(const std::vector<nlohmann::json>& documents,
                                             ODBError* error) {
    // A batch bounds the versions held at once; a chunk is the work one
    // thread takes at a time.
    constexpr size_t kBatch = 4096;
    constexpr size_t kChunk = 128;
    constexpr size_t kHelpers = 3;
    std::vector<NewVersion> versions;
    // Elements are char, not bool: threads write neighbouring entries at once, which the packed
    // bits of vector<bool> would turn into a data race.
    std::vector<char> made;
    std::vector<ODBError> errors;
    // 5000 documents make two rounds: 4096 from index 0, then 904 from index 4096. The assign
    // calls clear what the previous round left in the slots.
    for (size_t start = 0; start < documents.size(); start += kBatch) {
        const size_t count = std::min(kBatch, documents.size() - start);
        versions.assign(count, NewVersion{});
        made.assign(count, 0);
        // Each document has its own error slot, so the threads never share the caller's error;
        // only the first failure in list order is copied out.
        errors.assign(count, ODBError{});
        platform::parallelFor(count, kChunk, kHelpers, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                made[i] = makeNewVersion(documents[start + i], versions[i], &errors[i]);
        });
        for (size_t i = 0; i < count; ++i) {
            if (!made[i]) {
                if (error) *error = errors[i];
                return false;
            }
            // Storing in sequence lets the conflict check of a later document see an earlier one
            // with the same identifier.
            if (!storePreparedVersion(versions[i], false, error)) return false;
        }
    }
    return true;
}

// Calls make once per index, from several threads and in no fixed order, so it may write only to
// its own slots or to state that is safe to share. A failure does not stop the others; made
// records it for firstUnmade.
ODBLocalDatabase::MadeVersions ODBLocalDatabase::makeNewVersions(
    size_t count, const std::function<bool(size_t, NewVersion&, ODBError*)>& make) {
    MadeVersions result;
    result.versions.resize(count);
    result.made.assign(count, 0);
    result.errors.resize(count);
    platform::parallelFor(count, 256, 3, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            result.made[i] = make(i, result.versions[i], &result.errors[i]);
    });
    return result;
}

// Also the length of the run that can be stored from the front: made {1, 1, 0, 1} gives 2, and
// with no failure the result is the full count.
size_t ODBLocalDatabase::MadeVersions::firstUnmade() const {
    return static_cast<size_t>(std::find(made.begin(), made.end(), 0) - made.begin());
}

// A text in canonical form is turned into a version directly; another text is parsed first. Two
// kinds of failure are kept apart: a text that is no JSON object rejects the whole list and leaves
// *error as it was, while an object that cannot become a version still lets the ones before it be
// stored.
bool ODBLocalDatabase::updateDocumentsWithTexts(const std::vector<std::string>& texts,
                                                ODBError* error) {
    // Starts as all ones, and a thread clears only its own entry. Needed besides made, which is 0
    // for both kinds of failure.
    std::vector<char> objects(texts.size(), 1);
    MadeVersions made =
        makeNewVersions(texts.size(), [&](size_t i, NewVersion& version, ODBError* why) {
            CanonicalDocumentText canonical;
            if (readCanonicalDocumentText(texts[i], canonical))
                return makeNewVersion(canonical, version, why);
            auto document = objectFromSerializedData(texts[i]);
            if (document && document->is_object()) return makeNewVersion(*document, version, why);
            objects[i] = 0;
            return false;
        });
    // A text that is not an object fails the whole before anything is stored.
    if (std::find(objects.begin(), objects.end(), 0) != objects.end()) return false;
    // With ten texts and the first failure at index 6, versions 0 to 5 are stored and the error of
    // index 6 is reported. If the store refuses one of those six, its error stands, as it comes
    // earlier in the list.
    const size_t storable = made.firstUnmade();
    bool ok = updatePreparedVersions(std::span(made.versions).first(storable), error);
    if (ok && storable < texts.size()) {
        if (error) *error = made.errors[storable];
        ok = false;
    }
    return ok;
}

// Posts one notification for the whole list, even when storing stopped early or the list is empty.
// A subclass that overrides this has to post it itself.
bool ODBLocalDatabase::updatePreparedVersions(std::span<NewVersion> versions, ODBError* error) {
    bool ok = storePreparedVersionsInOrder(versions, error);
    postChangeNotification();
    return ok;
}

// Versions stored before a refused one are kept; there is no rollback.
bool ODBLocalDatabase::storePreparedVersionsInOrder(std::span<NewVersion> versions,
                                                    ODBError* error) {
    for (auto& version : versions) {
        if (!storePreparedVersion(version, false, error)) return false;
    }
    return true;
}

// A store has to override this: storeNewVersion, storeDocumentsInOrder and
// storePreparedVersionsInOrder all end here, and the exception would pass through them to the
// caller.
bool ODBLocalDatabase::storePreparedVersion(NewVersion&, bool, ODBError*) {
    throw std::logic_error("implement storePreparedVersion");
}

// Stops at the first deletion that fails and keeps the earlier ones, so the notification is posted
// in either case.
bool ODBLocalDatabase::deleteDocuments(const std::vector<nlohmann::json>& documents,
                                       ODBError* error) {
    bool ok = true;
    for (const auto& document : documents) {
        if (!deleteDocument(document, false, error)) {
            ok = false;
            break;
        }
    }
    postChangeNotification();
    return ok;
}

// ---- Store operations of the base ----

std::optional<nlohmann::json> ODBLocalDatabase::updateDocument(const nlohmann::json&, bool,
                                                               ODBError*) {
    throw std::logic_error("implement updateDocument:postChangeNotification:error:");
}

void ODBLocalDatabase::insertDocument(const nlohmann::json&, bool) {
    throw std::logic_error("implement insertDocument:postChangeNotification:");
}

bool ODBLocalDatabase::deleteDocument(const nlohmann::json&, bool, ODBError*) {
    throw std::logic_error("implement deleteDocument:postChangeNotification:error:");
}

std::optional<std::string> ODBLocalDatabase::documentDataWithID(const std::string&) {
    throw std::logic_error("implement documentDataWithID");
}

// The result runs parallel to the identifiers: texts[i] belongs to documentIDs[i] and is null when
// there is no such document. The pointers in the span must not be null. This form reads one
// document at a time, so a write may fall between two reads; a store can override it to read them
// all in one step.
void ODBLocalDatabase::currentTextsWithIDs(std::span<const std::string* const> documentIDs,
                                           std::vector<std::shared_ptr<const std::string>>& texts) {
    texts.clear();
    texts.reserve(documentIDs.size());
    for (const std::string* id : documentIDs) {
        auto text = documentDataWithID(*id);
        texts.push_back(text ? std::make_shared<const std::string>(std::move(*text)) : nullptr);
    }
}

std::vector<std::string> ODBLocalDatabase::allKeys() {
    throw std::logic_error("implement allKeys");
}

size_t ODBLocalDatabase::documentCount() { throw std::logic_error("implement documentCount"); }

std::string ODBLocalDatabase::description() { throw std::logic_error("implement description"); }

void ODBLocalDatabase::compact() { throw std::logic_error("implement compact"); }

std::shared_ptr<ODBView> ODBLocalDatabase::createViewWithName(const std::string&, ODBView::MapBlock,
                                                              ODBView::ReduceBlock) {
    throw std::logic_error("implement in subclass");
}

// ---- Views ----

std::optional<ODBViewResult> ODBLocalDatabase::resultForView(
    const std::string& viewName, const std::optional<std::string>& startKey,
    const std::optional<std::string>& endKey, bool reduce) {
    // An unknown view gives nothing, which differs from a known view whose result is empty.
    auto view = viewWithName(viewName);
    if (!view) return std::nullopt;
    return view->resultForStartKey(startKey, endKey, reduce);
}

// The view gets its database before it enters the table, so no thread can find it there without
// one. A view of the same name is replaced; the old one lives on while someone still holds it.
void ODBLocalDatabase::storeView(const std::shared_ptr<ODBView>& view) {
    view->setDatabase(std::static_pointer_cast<ODBLocalDatabase>(shared_from_this()));
    std::lock_guard lock(viewsMutex_);
    views_[view->name()] = view;
}

std::shared_ptr<ODBView> ODBLocalDatabase::addViewWithName(const std::string& name,
                                                           ODBView::MapBlock map,
                                                           ODBView::ReduceBlock reduce) {
    auto view = createViewWithName(name, std::move(map), std::move(reduce));
    if (!view) return nullptr;
    // The view must be in the table before the keys are listed. The other way round, a document
    // written between the two steps would be missing from the list and its writer would not find
    // the view to tell.
    storeView(view);
    // A write racing with this loop is queued to the view by the writer too;
    // the pending set takes it once.
    for (const auto& id : allKeys()) view->databaseDidInsertDocumentWithID(id);
    return view;
}

std::shared_ptr<ODBView> ODBLocalDatabase::viewWithName(const std::string& name) {
    std::lock_guard lock(viewsMutex_);
    auto it = views_.find(name);
    return it == views_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<ODBView>> ODBLocalDatabase::views() {
    std::lock_guard lock(viewsMutex_);
    return views_;
}

// Copied out so that callers can call into the views without holding viewsMutex_. The shared
// pointers keep a view alive even if storeView replaces it meanwhile.
std::vector<std::shared_ptr<ODBView>> ODBLocalDatabase::viewList() {
    std::lock_guard lock(viewsMutex_);
    std::vector<std::shared_ptr<ODBView>> list;
    list.reserve(views_.size());
    for (const auto& [name, view] : views_) list.push_back(view);
    return list;
}

void ODBLocalDatabase::tellViewsOfInsertion(const std::string& documentID) {
    for (const auto& view : viewList()) view->databaseDidInsertDocumentWithID(documentID);
}

void ODBLocalDatabase::tellViewsOfDeletion(const std::string& documentID) {
    for (const auto& view : viewList()) view->databaseDidDeleteDocumentWithID(documentID);
}

// ---- Change log, checkpoints, notification ----

uint64_t ODBLocalDatabase::currentChangeSequenceNumber() {
    std::lock_guard lock(changeLogMutex_);
    // The number is the length of the log: 0 before any change, and change n sits at index n - 1.
    return changeLog_.size();
}

void ODBLocalDatabase::updateChangeLogForDocumentID(const std::string& documentID) {
    std::lock_guard lock(changeLogMutex_);
    // Appended without a search for earlier entries, so a document written three times appears
    // three times and each write raises the sequence number.
    changeLog_.push_back(documentID);
}

std::vector<std::string> ODBLocalDatabase::changeLog() {
    std::lock_guard lock(changeLogMutex_);
    return changeLog_;
}

std::map<std::string, int64_t> ODBLocalDatabase::replicationTimestamps() {
    std::lock_guard lock(replicationMutex_);
    return replicationTimestamps_;
}

// Observers run later on the main queue, not inside the write that caused the change. The block
// holds a shared pointer, so the database lives until the notification has been posted.
void ODBLocalDatabase::postChangeNotification() {
    std::shared_ptr<ODBDatabase> self = shared_from_this();
    platform::mainQueue().async([self] {
        platform::NotificationCenter::defaultCenter().post(kODBDatabaseChangedNotification, self);
    });
}

// ---- Helpers for the stores ----

namespace {

// Why a document cannot be written (not an object, "_id" or "_rev" not a
// string), or nullptr.
const char* problemForWrite(const nlohmann::json& document) {
    // A missing "_id" or "_rev" is no problem: the first is generated and the second marks a new
    // document. A JSON null in either place is refused.
    if (!document.is_object()) return "it is not a JSON object";
    if (auto id = document.find(kODBIdFieldKey); id != document.end() && !id->is_string())
        return "its _id is not a string";
    if (auto rev = document.find(kODBRevFieldKey); rev != document.end() && !rev->is_string())
        return "its _rev is not a string";
    return nullptr;
}

}  // namespace

// The check comes before the copy, so a refused document leaves copy untouched. The caller sees a
// conflict error whatever the reason; the actual one is only in the log.
bool ODBLocalDatabase::prepareDocumentForWrite(const nlohmann::json& document, nlohmann::json& copy,
                                               ODBError* error) {
    if (const char* problem = problemForWrite(document)) {
        platform::systemLogf("refusing to store a document: %s", problem);
        setConflictError(error);
        return false;
    }
    copy = document;
    if (!copy.contains(kODBIdFieldKey)) copy[kODBIdFieldKey] = QXString::UUID();
    return true;
}

bool ODBLocalDatabase::makeNewVersion(const nlohmann::json& document, NewVersion& version,
                                      ODBError* error) {
    // Only a document without an identifier is copied. The copy has one, so the inner call skips
    // this branch and the recursion is one level deep.
    if (document.is_object() && !document.contains(kODBIdFieldKey)) {
        nlohmann::json copy;
        return prepareDocumentForWrite(document, copy, error) &&
               makeNewVersion(copy, version, error);
    }
    if (const char* problem = problemForWrite(document)) {
        platform::systemLogf("refusing to store a document: %s", problem);
        setConflictError(error);
        return false;
    }
    // Written into a buffer of this thread that keeps its capacity.
    thread_local RevisionlessText revisionless;
    auto generation = nextGeneration(document);
    // Nothing is serialized once the generation has been refused. The text is hashed without
    // "_rev", and the stored text is then made from the same buffer, with the new revision added.
    auto hash = generation && canonicalTextWithoutRevision(document, revisionless)
                    ? QXData::md5DigestString(revisionless.text)
                    : std::nullopt;
    // Covers a generation out of range, a text that could not be written and a failed digest
    // alike.
    if (!hash) {
        setConflictError(error);
        return false;
    }
    // The find cannot miss: a document without an identifier took the branch above, and
    // problemForWrite refused one that is not a string.
    version.documentID = document.find(kODBIdFieldKey)->get<std::string>();
    auto rev = document.find(kODBRevFieldKey);
    // Cleared first because the caller may pass a version used before. The given revision is kept
    // for the conflict check, where revisionAllowsWrite compares it with the stored one; a given
    // "4-aa" makes a new revision that starts with "5-".
    version.givenRevision.reset();
    if (rev != document.end()) version.givenRevision = rev->get<std::string>();
    version.revision = std::to_string(*generation) + "-" + *hash;
    version.text = revisionless.withRevision(version.revision);
    version.deletion = isDeletion(document);
    return true;
}

bool ODBLocalDatabase::makeNewVersion(const CanonicalDocumentText& document, NewVersion& version,
                                      ODBError* error) {
    // Without a revision this is generation 1, as in the JSON form. Identifier, revision and
    // deletion flag were already read from the text, so no JSON value is built here.
    auto generation = document.revision ? nextGeneration(*document.revision) : 1;
    // Written into a buffer of this thread that keeps its capacity.
    thread_local RevisionlessText revisionless;
    document.revisionless(revisionless);
    auto hash = generation ? QXData::md5DigestString(revisionless.text) : std::nullopt;
    if (!hash) {
        setConflictError(error);
        return false;
    }
    version.documentID = document.documentID;
    version.givenRevision.reset();
    if (document.revision) version.givenRevision = std::string(*document.revision);
    version.revision = std::to_string(*generation) + "-" + *hash;
    version.text = document.withRevision(version.revision);
    version.deletion = document.deletion;
    return true;
}

// Gives the caller the document as it was stored: an identifier generated by makeNewVersion is
// filled in from the version, and the old "_rev" is replaced by the new one.
nlohmann::json ODBLocalDatabase::storedDocument(const nlohmann::json& document,
                                                const NewVersion& version) {
    nlohmann::json copy = document;
    if (!copy.contains(kODBIdFieldKey)) copy[kODBIdFieldKey] = version.documentID;
    copy[kODBRevFieldKey] = version.revision;
    return copy;
}

// With nothing stored, any given revision passes: a new document carrying "5-x" is accepted and
// becomes generation 6. Otherwise the given revision must equal the current one exactly. With
// "2-ab" stored, "2-ab" passes, while "1-cd" or no revision is refused.
bool ODBLocalDatabase::revisionAllowsWrite(const std::optional<nlohmann::json>& current,
                                           const std::optional<std::string>& givenRevision) {
    if (!current) return true;
    auto currentRev = current->find(kODBRevFieldKey);
    if (!givenRevision || currentRev == current->end()) return false;
    return currentRev->is_string() && currentRev->get_ref<const std::string&>() == *givenRevision;
}

// The same rule for a caller that holds the document as JSON. It has to run while copy still
// carries the revision it was given; after the new one is written in, the comparison would fail.
bool ODBLocalDatabase::revisionAllowsWrite(const std::optional<nlohmann::json>& current,
                                           const nlohmann::json& copy) {
    if (!current) return true;
    auto currentRev = current->find(kODBRevFieldKey);
    auto newRev = copy.find(kODBRevFieldKey);
    if (newRev == copy.end() || currentRev == current->end()) return false;
    return currentRev->is_string() && newRev->is_string() && *currentRev == *newRev;
}

void ODBLocalDatabase::setConflictError(ODBError* error) {
    if (error) *error = ODBError::conflictError();
}

// Only the exact string counts. A JSON true under the same key leaves the document an ordinary
// one.
bool ODBLocalDatabase::isDeletion(const nlohmann::json& version) {
    auto deleted = version.find(kODBDeletedKey);
    return deleted != version.end() && deleted->is_string() &&
           deleted->get_ref<const std::string&>() == kODBDeletedValue;
}

std::optional<std::string> ODBLocalDatabase::documentIDForDeletion(const nlohmann::json& document,
                                                                   ODBError* error) {
    // For a value that is not an object both iterators become end(), and the test below refuses it
    // before anything is dereferenced.
    auto id = document.is_object() ? document.find(kODBIdFieldKey) : document.end();
    auto rev = document.is_object() ? document.find(kODBRevFieldKey) : document.end();
    // A deletion must name the revision it removes, unlike an update, which may create a document
    // without one. Whether that revision is still current is not checked here.
    if (id == document.end() || rev == document.end() || !id->is_string() || !rev->is_string()) {
        setConflictError(error);
        return std::nullopt;
    }
    return id->get<std::string>();
}
