/*
 * Keeps databases in a map by name and hands them out as shared pointers, with the map read and
 * changed under the context's mutex. Inserting gets the new database from the virtual
 * createDatabaseWithName, which a subclass must override because the version here throws.
 */
#include "OrvelDB/ODBContext.h"

#include <stdexcept>

#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/ODBLocalDatabase.h"

namespace {
[[noreturn]] void genericStub() { throw std::logic_error("generic stub called"); }
}  // namespace

bool ODBContext::insertDatabaseWithName(const std::string&, ODBError*) { genericStub(); }
bool ODBContext::dropDatabaseWithName(const std::string&, ODBError*) { genericStub(); }
std::shared_ptr<ODBDatabase> ODBContext::databaseWithName(const std::string&) { genericStub(); }
std::vector<std::string> ODBContext::databaseNames() { genericStub(); }

ODBLocalContext::ODBLocalContext() = default;

// Runs before any member is destroyed, so the server stops while the mutexes and the map still
// exist.
ODBLocalContext::~ODBLocalContext() { stopServer(); }

bool ODBLocalContext::insertDatabaseWithName(const std::string& name, ODBError*) {
    std::lock_guard lock(mutex_);
    if (databases_.count(name)) return false;
    auto database = createDatabaseWithName(name);
    // A failed creation stores nothing, so the name stays free for another attempt.
    if (!database) return false;
    databases_.emplace(name, std::move(database));
    return true;
}

bool ODBLocalContext::dropDatabaseWithName(const std::string& name, ODBError*) {
    std::lock_guard lock(mutex_);
    // Erasing releases only the map's reference; a caller that still holds the pointer keeps the
    // database alive.
    return databases_.erase(name) > 0;
}

std::shared_ptr<ODBDatabase> ODBLocalContext::databaseWithName(const std::string& name) {
    return localDatabaseWithName(name);
}

std::shared_ptr<ODBLocalDatabase> ODBLocalContext::localDatabaseWithName(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = databases_.find(name);
    return it == databases_.end() ? nullptr : it->second;
}

std::vector<std::string> ODBLocalContext::databaseNames() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, database] : databases_) names.push_back(name);
    return names;
}

std::shared_ptr<ODBLocalDatabase> ODBLocalContext::createDatabaseWithName(const std::string&) {
    throw std::logic_error("implement createDatabaseWithName: in subclass");
}
