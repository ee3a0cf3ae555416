#include "OrvelDB/ODBInMemoryDatabase.h"

#include <algorithm>

#include "OrvelDB/ODBInMemoryView.h"
#include "platform/SystemLog.h"

ODBInMemoryDatabase::ODBInMemoryDatabase(std::string name) : ODBLocalDatabase(std::move(name)) {}

std::shared_ptr<ODBInMemoryDatabase> ODBInMemoryDatabase::databaseWithName(
    const std::string& name) {
    return makeDatabase<ODBInMemoryDatabase>(name);
}

std::shared_ptr<ODBView> ODBInMemoryDatabase::createViewWithName(const std::string& name,
                                                                 ODBView::MapBlock map,
                                                                 ODBView::ReduceBlock reduce) {
    return std::make_shared<ODBInMemoryView>(name, std::move(map), std::move(reduce));
}

void ODBInMemoryDatabase::appendVersion(const std::string& documentID, std::string text) {
    std::lock_guard lock(storeMutex_);
    appendVersion(databaseDict_[documentID], documentID, std::move(text));
}

void ODBInMemoryDatabase::appendVersion(VersionList& slot, const std::string& documentID,
                                        std::string text) {
    auto list = std::make_shared<std::vector<std::string>>();
    if (slot) {
        list->reserve(slot->size() + 1);
        *list = *slot;
    }
    list->push_back(std::move(text));
    slot = std::move(list);
    updateChangeLogForDocumentID(documentID);
}

bool ODBInMemoryDatabase::storePreparedVersion(NewVersion& version, bool postChangeNotification,
                                               ODBError* error) {
    const std::string& id = version.documentID;
    {
        std::lock_guard lock(storeMutex_);
        // One look-up: a new identifier needs no conflict check.
        auto [slot, made] = databaseDict_.try_emplace(id);
        if (!made) {
            std::optional<nlohmann::json> current;
            if (slot->second && !slot->second->empty()) {
                current = objectFromSerializedData(slot->second->back());
                if (current && (!current->is_object() || isDeletion(*current))) current.reset();
            }
            if (!revisionAllowsWrite(current, version.givenRevision)) {
                setConflictError(error);
                return false;
            }
        }
        appendVersion(slot->second, id, std::move(version.text));
        tellViewsOfInsertion(id);
        // A deletion written as a document (as replication does). Told while
        // the lock is held, so no later write of the same document can reach
        // the views before this message.
        if (version.deletion) tellViewsOfDeletion(id);
    }
    if (postChangeNotification) ODBLocalDatabase::postChangeNotification();
    return true;
}

std::optional<nlohmann::json> ODBInMemoryDatabase::updateDocument(const nlohmann::json& document,
                                                                  bool postChangeNotification,
                                                                  ODBError* error) {
    NewVersion version;
    if (!storeNewVersion(document, postChangeNotification, error, version)) return std::nullopt;
    return storedDocument(document, version);
}

bool ODBInMemoryDatabase::updateDocuments(const std::vector<nlohmann::json>& documents,
                                          ODBError* error) {
    {
        std::lock_guard lock(storeMutex_);
        makeRoom(documents.size());
    }
    return ODBLocalDatabase::updateDocuments(documents, error);
}

void ODBInMemoryDatabase::makeRoom(size_t count) {
    // Room for every new identifier at once, not table growth step by step;
    // and at least twice the table when it must grow, so that a bulk stored
    // a share at a time does not rebuild it for every share.
    const size_t wanted = databaseDict_.size() + count;
    if (wanted > databaseDict_.bucket_count() * databaseDict_.max_load_factor())
        databaseDict_.reserve(std::max(wanted, 2 * databaseDict_.size()));
}

bool ODBInMemoryDatabase::updatePreparedVersions(std::span<NewVersion> versions, ODBError* error) {
    bool ok;
    {
        std::lock_guard lock(storeMutex_);
        makeRoom(versions.size());
        ok = storePreparedVersionsInOrder(versions, error);
    }
    ODBLocalDatabase::postChangeNotification();
    return ok;
}

void ODBInMemoryDatabase::insertDocument(const nlohmann::json& document,
                                         bool postChangeNotification) {
    auto id = document.find(kODBIdFieldKey);
    auto text = serializedDataForDocument(document);
    if (id == document.end() || !id->is_string() || !document.contains(kODBRevFieldKey) || !text) {
        platform::systemLogf("insertDocument: refusing a version without _id, _rev or JSON form");
        return;
    }
    {
        std::lock_guard lock(storeMutex_);
        appendVersion(id->get<std::string>(), std::move(*text));
        tellViewsOfInsertion(id->get<std::string>());
    }
    if (postChangeNotification) ODBLocalDatabase::postChangeNotification();
}

bool ODBInMemoryDatabase::deleteDocument(const nlohmann::json& document,
                                         bool postChangeNotification, ODBError* error) {
    auto idToDelete = documentIDForDeletion(document, error);
    if (!idToDelete) return false;
    const std::string& documentID = *idToDelete;
    {
        std::lock_guard lock(storeMutex_);
        auto current = documentWithID(documentID);
        if (!current || !revisionAllowsWrite(current, document)) {
            setConflictError(error);
            return false;
        }
        nlohmann::json version = std::move(*current);
        version[kODBDeletedKey] = kODBDeletedValue;
        auto next = nextRevisionStringForDocument(version);
        if (!next) {
            setConflictError(error);
            return false;
        }
        version[kODBRevFieldKey] = *next;
        auto text = serializedDataForDocument(version);
        if (!text) {
            setConflictError(error);
            return false;
        }
        appendVersion(documentID, std::move(*text));
        // Under the lock: a re-creation right after must reach the views
        // after this message, not before it.
        tellViewsOfDeletion(documentID);
    }
    if (postChangeNotification) ODBLocalDatabase::postChangeNotification();
    return true;
}

std::optional<std::string> ODBInMemoryDatabase::documentDataWithID(const std::string& documentID) {
    VersionList list;
    {
        std::lock_guard lock(storeMutex_);
        auto it = databaseDict_.find(documentID);
        if (it == databaseDict_.end()) return std::nullopt;
        list = it->second;
    }
    if (!list || list->empty()) return std::nullopt;
    return list->back();
}

void ODBInMemoryDatabase::currentTextsWithIDs(
    std::span<const std::string* const> documentIDs,
    std::vector<std::shared_ptr<const std::string>>& texts) {
    texts.clear();
    texts.reserve(documentIDs.size());
    std::lock_guard lock(storeMutex_);
    for (const std::string* id : documentIDs) {
        auto it = databaseDict_.find(*id);
        if (it == databaseDict_.end() || !it->second || it->second->empty()) {
            texts.emplace_back();
        } else {
            // Version lists are replaced, never changed: the last text stays.
            texts.emplace_back(it->second, &it->second->back());
        }
    }
}

std::vector<std::string> ODBInMemoryDatabase::allKeys() {
    std::lock_guard lock(storeMutex_);
    std::vector<std::string> keys;
    keys.reserve(databaseDict_.size());
    for (const auto& [id, list] : databaseDict_) keys.push_back(id);
    return keys;
}

size_t ODBInMemoryDatabase::documentCount() {
    std::lock_guard lock(storeMutex_);
    return databaseDict_.size();
}

std::string ODBInMemoryDatabase::description() {
    auto snapshot = databaseDict();
    std::string text =
        "ODBInMemoryDatabase " + name() + " (" + std::to_string(snapshot.size()) + " documents)\n";
    for (const auto& [id, list] : snapshot) {
        if (list && !list->empty()) text += list->back() + "\n";
    }
    return text;
}

void ODBInMemoryDatabase::compact() {
    std::lock_guard lock(storeMutex_);
    std::erase_if(databaseDict_, [](const auto& entry) {
        const VersionList& list = entry.second;
        if (!list || list->empty()) return true;
        const std::string& current = list->back();
        // Cheap test first: a deletion's canonical text holds this member.
        if (current.find("\"_deleted\":\"YES\"") == std::string::npos) return false;
        auto parsed = objectFromSerializedData(current);
        return parsed && isDeletion(*parsed);
    });
}

std::unordered_map<std::string, ODBInMemoryDatabase::VersionList>
ODBInMemoryDatabase::databaseDict() {
    std::lock_guard lock(storeMutex_);
    return databaseDict_;
}

ODBLocalDatabase::DocumentVersionReader ODBInMemoryDatabase::replicationVersionReader() {
    auto snapshot =
        std::make_shared<const std::unordered_map<std::string, VersionList>>(databaseDict());
    return [snapshot](const std::string& documentID) {
        std::vector<nlohmann::json> versions;
        auto it = snapshot->find(documentID);
        if (it == snapshot->end() || !it->second) return versions;
        versions.reserve(it->second->size());
        for (const auto& text : *it->second) {
            auto version = objectFromSerializedData(text);
            if (version && version->is_object()) versions.push_back(std::move(*version));
        }
        return versions;
    };
}

ODBLocalDatabase::DocumentTextReader ODBInMemoryDatabase::replicationTextReader() {
    auto snapshot =
        std::make_shared<const std::unordered_map<std::string, VersionList>>(databaseDict());
    return [snapshot](const std::string& documentID, std::vector<std::string_view>& texts) {
        texts.clear();
        auto it = snapshot->find(documentID);
        if (it == snapshot->end() || !it->second) return;
        texts.assign(it->second->begin(), it->second->end());
    };
}
