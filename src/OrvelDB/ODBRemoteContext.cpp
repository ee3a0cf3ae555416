/*
 * Turns each operation of a database context into one HTTP request to the service at a base URL,
 * and the JSON reply into a bool or a list of names. Creating and dropping share
 * sendDatabaseCommand and differ in the HTTP method alone. The base URL is the sole state;
 * contextURL() copies it under the mutex, so no lock is held while a request runs and a changed
 * URL counts from the next operation on.
 */
#include "OrvelDB/ODBRemoteContext.h"

#include <stdexcept>

#include "OrvelDB/ODBRemoteDatabase.h"
#include "OrvelDB/QXKit/QXString.h"

ODBRemoteContext::ODBRemoteContext(std::string contextURL) : contextURL_(std::move(contextURL)) {
    if (contextURL_.empty())
        throw std::logic_error("Invalid parameter not satisfying: inURLString");
}

std::shared_ptr<ODBRemoteContext> ODBRemoteContext::remoteContextWithURLString(
    const std::string& contextURL) {
    return std::make_shared<ODBRemoteContext>(contextURL);
}

std::string ODBRemoteContext::contextURL() const {
    std::lock_guard lock(mutex_);
    return contextURL_;
}

void ODBRemoteContext::setContextURL(std::string contextURL) {
    std::lock_guard lock(mutex_);
    contextURL_ = std::move(contextURL);
}

bool ODBRemoteContext::sendDatabaseCommand(const char* method, const std::string& name,
                                           ODBError* error) {
    bool noReply = false;
    auto reply = ODBRemote::performJSONRequest(
        method, QXString::stringByAppendingURLComponent(contextURL(), name), {},
        ODBRemoteRequestLimits::kSmallReply, &noReply);
    // The error is set only for a missing reply; a refusal by the service returns false and leaves
    // *error as it was.
    if (noReply && error) *error = ODBError{kODBRemoteErrorDomain, -1};
    if (!reply) return false;
    // The whole object is compared, not just its "ok" member: {"ok": true, "x": 1} gives false.
    return *reply == nlohmann::json{{"ok", true}};
}

bool ODBRemoteContext::insertDatabaseWithName(const std::string& name, ODBError* error) {
    return sendDatabaseCommand("PUT", name, error);
}

bool ODBRemoteContext::dropDatabaseWithName(const std::string& name, ODBError* error) {
    return sendDatabaseCommand("DELETE", name, error);
}

std::shared_ptr<ODBDatabase> ODBRemoteContext::databaseWithName(const std::string& name) {
    return ODBRemoteDatabase::remoteDatabaseWithURL(
        QXString::stringByAppendingURLComponent(contextURL(), name));
}

std::vector<std::string> ODBRemoteContext::databaseNames() {
    std::vector<std::string> names;
    auto reply = ODBRemote::performJSONRequest(
        "GET", QXString::stringByAppendingURLComponent(contextURL(), "_all_dbs"), {},
        ODBRemoteRequestLimits::kSmallReply);
    if (!reply || !reply->is_array()) return names;
    for (const auto& name : *reply) {
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
}
