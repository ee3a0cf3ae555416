// The database service of another instance, as a context: each operation is
// one synchronous HTTP request (see ODBRemoteDatabase). Blocking; any
// thread but the main queue.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrvelDB/ODBContext.h"

class ODBRemoteContext final : public ODBContext {
  public:
    // contextURL: "http://<address>:<port>" without a trailing "/". An
    // empty URL is a programming error (std::logic_error "Invalid
    // parameter not satisfying: inURLString").
    static std::shared_ptr<ODBRemoteContext> remoteContextWithURLString(
        const std::string& contextURL);
    explicit ODBRemoteContext(std::string contextURL);

    std::string contextURL() const;
    void setContextURL(std::string contextURL);

    // PUT <url>/<name>: true only for the reply {"ok": true}. A request that
    // got no reply sets *error (domain kODBRemoteErrorDomain).
    bool insertDatabaseWithName(const std::string& name, ODBError* error = nullptr) override;
    // DELETE <url>/<name>: as insertDatabaseWithName.
    bool dropDatabaseWithName(const std::string& name, ODBError* error = nullptr) override;
    // A remote database for <url>/<name>; sends nothing.
    std::shared_ptr<ODBDatabase> databaseWithName(const std::string& name) override;
    // GET <url>/_all_dbs: the string elements of the reply; empty when no
    // reply came.
    std::vector<std::string> databaseNames() override;

  private:
    bool sendDatabaseCommand(const char* method, const std::string& name, ODBError* error);

    mutable std::mutex mutex_;
    std::string contextURL_;  // guarded by mutex_
};

// The domain of the error a remote context hands back when a request got no
// reply (code -1).
inline constexpr const char* kODBRemoteErrorDomain = "kODBRemoteErrorDomain";
