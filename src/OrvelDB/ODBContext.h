// Contexts: named collections of databases.
//
// ODBContext is the interface (local contexts here, a remote context over
// HTTP); each of its operations throws std::logic_error "generic stub
// called" in ODBContext itself. ODBLocalContext owns its databases: a
// database lives until it is dropped or the context goes. Its lock (a
// re-entrant mutex) guards only the name-to-database table and is held while
// a new database is made, so two callers creating one name get one database.
// Callable from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvelDB/ODBDatabase.h"

class ODBLocalDatabase;

class ODBContext {
  public:
    virtual ~ODBContext() = default;
    ODBContext(const ODBContext&) = delete;
    ODBContext& operator=(const ODBContext&) = delete;

    // True when a new database was made and stored under the name; false
    // when the name is taken or the store cannot make one. The local
    // contexts never set *error.
    virtual bool insertDatabaseWithName(const std::string& name, ODBError* error = nullptr);
    // True when a database of that name existed and was removed from the
    // context (nothing on disk is removed).
    virtual bool dropDatabaseWithName(const std::string& name, ODBError* error = nullptr);
    virtual std::shared_ptr<ODBDatabase> databaseWithName(const std::string& name);
    // In no particular order.
    virtual std::vector<std::string> databaseNames();

  protected:
    ODBContext() = default;
};

class ODBLocalContext : public ODBContext {
  public:
    bool insertDatabaseWithName(const std::string& name, ODBError* error = nullptr) override;
    bool dropDatabaseWithName(const std::string& name, ODBError* error = nullptr) override;
    std::shared_ptr<ODBDatabase> databaseWithName(const std::string& name) override;
    std::vector<std::string> databaseNames() override;

    // databaseWithName with the local type.
    std::shared_ptr<ODBLocalDatabase> localDatabaseWithName(const std::string& name);

    // A new database of the context's store, or nullptr when the store
    // cannot make it. Throws std::logic_error "implement
    // createDatabaseWithName: in subclass" here. Called with the context
    // lock held.
    virtual std::shared_ptr<ODBLocalDatabase> createDatabaseWithName(const std::string& name);

  protected:
    ODBLocalContext() = default;

  private:
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<ODBLocalDatabase>> databases_;  // guarded by mutex_
};
