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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvelDB/ODBDatabase.h"

class ODBLocalDatabase;
class ODBHTTPServer;

namespace platform {
struct HttpResponse;
}  // namespace platform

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
    ~ODBLocalContext() override;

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

    // ---- Database HTTP service (ODBLocalContextHTTP.cpp) ----

    // Announces a started service on the network: service type, name (empty:
    // the publisher's default) and the bound port. Called on the thread that
    // starts the server, after the server listens.
    using ServicePublisher =
        std::function<void(const std::string& serviceType, const std::string& name, uint16_t port)>;
    // Set before startServerAtPort; without one nothing is published.
    void setServicePublisher(ServicePublisher publisher);

    // The one database that accepts writes (bulk POST, document PUT) over
    // HTTP; empty (the default): none does. Every other database is
    // read-only over HTTP, and no database can be created or dropped there.
    void setHTTPWritableDatabaseName(std::string name);
    std::string httpWritableDatabaseName();

    // Starts serving this context over HTTP (port 0: any free port) and,
    // when serviceType is not empty, publishes it through the publisher.
    // False, with the server's message in *error, when no socket could be
    // bound (or a server already runs). Not from the server's own queue.
    bool startServerAtPort(int port, const std::string& serviceType, const std::string& name,
                           std::string* error = nullptr);
    // The port the server listens on; 0 when it does not run.
    uint16_t serverPort();
    // Stops and drops the server (joins its thread). Not from its queue.
    void stopServer();
    // Answers one request through ODBHTTPRoutes (URI exactly as the request
    // line carries it); defined with the service (ODBHTTPServer.cpp), whose
    // callers include platform/HttpServer.h. Never fails: every answer is a
    // status-200 JSON reply. Any thread; the server calls it on its queue.
    platform::HttpResponse httpResponseForMethod(const std::string& method, const std::string& uri,
                                                 std::string body);

  protected:
    ODBLocalContext();

  private:
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<ODBLocalDatabase>> databases_;  // guarded by mutex_

    std::mutex serviceMutex_;
    ServicePublisher publisher_;            // guarded by serviceMutex_
    std::string httpWritableDatabaseName_;  // guarded by serviceMutex_
    // Last member: stopped first when the context goes, while the
    // databases it serves still exist. Guarded by serviceMutex_.
    std::unique_ptr<ODBHTTPServer> httpServer_;
};
