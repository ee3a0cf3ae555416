// The local database whose versions live in memory, as canonical JSON text.
//
// The store lock (storeMutex_, re-entrant) guards databaseDict_: a write
// holds it across the read of the current version, the conflict check, the
// revision and the append, so those are one step. Version lists are
// replaced, never changed in place, so a copy of the table taken under the
// lock stays a stable snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelDB/ODBLocalDatabase.h"

class ODBInMemoryDatabase final : public ODBLocalDatabase {
  public:
    // Every version of one document, oldest first; the last is current.
    using VersionList = std::shared_ptr<const std::vector<std::string>>;

    // A new, empty database with its "_all_docs" view.
    static std::shared_ptr<ODBInMemoryDatabase> databaseWithName(const std::string& name);

    using ODBLocalDatabase::deleteDocument;
    using ODBLocalDatabase::updateDocument;

    std::optional<nlohmann::json> updateDocument(const nlohmann::json& document,
                                                 bool postChangeNotification,
                                                 ODBError* error) override;
    // Makes room in the table for the documents first.
    bool updateDocuments(const std::vector<nlohmann::json>& documents,
                         ODBError* error = nullptr) override;
    void insertDocument(const nlohmann::json& document, bool postChangeNotification) override;
    bool deleteDocument(const nlohmann::json& document, bool postChangeNotification,
                        ODBError* error) override;
    std::optional<std::string> documentDataWithID(const std::string& documentID) override;
    // In one hold of the store lock; the texts share their version lists.
    void currentTextsWithIDs(std::span<const std::string* const> documentIDs,
                             std::vector<std::shared_ptr<const std::string>>& texts) override;
    std::vector<std::string> allKeys() override;
    size_t documentCount() override;
    std::string description() override;
    void compact() override;
    std::shared_ptr<ODBView> createViewWithName(const std::string& name, ODBView::MapBlock map,
                                                ODBView::ReduceBlock reduce) override;

    // A snapshot of the version table (identifier to versions).
    std::unordered_map<std::string, VersionList> databaseDict();
    // The stored texts of a snapshot of the version table, as they are.
    DocumentTextReader replicationTextReader() override;

  protected:
    // The conflict check and the append, under the store lock.
    bool storePreparedVersion(NewVersion& version, bool postChangeNotification,
                              ODBError* error) override;
    // Under one hold of the store lock.
    bool updatePreparedVersions(std::span<NewVersion> versions, ODBError* error) override;
    // Answers from a snapshot of the version table taken under the lock.
    DocumentVersionReader replicationVersionReader() override;

  private:
    friend class ODBLocalDatabase;
    explicit ODBInMemoryDatabase(std::string name);

    // Appends a version's text (store lock held) and records it in the
    // change log.
    void appendVersion(const std::string& documentID, std::string text);
    // The same into the identifier's slot of the table (store lock held).
    void appendVersion(VersionList& slot, const std::string& documentID, std::string text);

    // Makes room in the table for `count` more identifiers (store lock held).
    void makeRoom(size_t count);

    std::recursive_mutex storeMutex_;
    std::unordered_map<std::string, VersionList> databaseDict_;  // guarded by storeMutex_
};
