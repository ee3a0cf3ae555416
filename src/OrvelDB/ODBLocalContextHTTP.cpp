// The database service's context-level router and its start and stop.
#include <algorithm>
#include <string_view>

#include "OrvelDB/ODBContext.h"
#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/ODBLocalDatabase.h"

using ODBHTTPDataResponse::httpJSONDataResponseWithObject;

namespace {

using json = nlohmann::json;

// Splits at every "/"; "" gives one empty segment.
std::vector<std::string> splitSegments(std::string_view text) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        segments.emplace_back(
            text.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

std::string joinSegments(const std::vector<std::string>& segments, size_t from) {
    std::string joined;
    for (size_t i = from; i < segments.size(); ++i) {
        if (i > from) joined += '/';
        joined += segments[i];
    }
    return joined;
}

}  // namespace

void ODBLocalContext::setServicePublisher(ServicePublisher publisher) {
    std::lock_guard lock(serviceMutex_);
    publisher_ = std::move(publisher);
}

void ODBLocalContext::setHTTPWritableDatabaseName(std::string name) {
    std::lock_guard lock(serviceMutex_);
    httpWritableDatabaseName_ = std::move(name);
}

std::string ODBLocalContext::httpWritableDatabaseName() {
    std::lock_guard lock(serviceMutex_);
    return httpWritableDatabaseName_;
}

bool ODBLocalContext::startServerAtPort(int port, const std::string& serviceType,
                                        const std::string& name, std::string* error) {
    ServicePublisher publisher;
    uint16_t boundPort = 0;
    {
        std::lock_guard lock(serviceMutex_);
        if (httpServer_) {
            if (error) *error = "the database service is already running";
            return false;
        }
        auto server =
            std::make_unique<ODBHTTPServer>(*this, port > 0 ? static_cast<uint16_t>(port) : 0);
        if (!server->start(error)) return false;
        boundPort = server->port();
        httpServer_ = std::move(server);
        publisher = publisher_;
    }
    if (!serviceType.empty() && publisher) publisher(serviceType, name, boundPort);
    return true;
}

uint16_t ODBLocalContext::serverPort() {
    std::lock_guard lock(serviceMutex_);
    return httpServer_ ? httpServer_->port() : 0;
}

void ODBLocalContext::stopServer() {
    std::unique_ptr<ODBHTTPServer> server;
    {
        std::lock_guard lock(serviceMutex_);
        server = std::move(httpServer_);
    }
    // Outside the lock: a request running on the server's queue may read
    // the writable name while the server is joined.
    server.reset();
}

platform::HttpResponse ODBLocalContext::httpResponseForMethod(const std::string& method,
                                                              const std::string& uri,
                                                              const std::string& body) {
    if (method == "GET" && uri == "/") {
        return httpJSONDataResponseWithObject(json{{"orveldb", "Welcome"}, {"version", "0.1"}});
    }
    if (method == "GET" && uri == "/_all_dbs")
        return httpJSONDataResponseWithObject(json(databaseNames()));

    std::string_view path(uri);
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    const std::vector<std::string> segments = splitSegments(path);
    const std::string& databaseName = segments.front();

    auto database = localDatabaseWithName(databaseName);
    if (database) {
        if (method == "PUT" && segments.size() == 1) {
            return httpJSONDataResponseWithObject(
                json{{"error", "file_exists"},
                     {"reason", "The database could not be created, the file already exists."}});
        }
        if (method == "DELETE" && segments.size() == 1) {
            // Dropping a database over the network is refused.
            return httpJSONDataResponseWithObject(
                json{{"error", "forbidden"}, {"reason", "Databases cannot be deleted over HTTP."}});
        }
        const std::string writable = httpWritableDatabaseName();
        return database->httpResponseForMethod(method, joinSegments(segments, 1), body,
                                               !writable.empty() && writable == databaseName);
    }
    if (method == "GET")
        return httpJSONDataResponseWithObject(
            json{{"error", "not_found"}, {"reason", "no_db_file"}});
    if (method == "PUT") {
        // Creating a database over the network is refused.
        return httpJSONDataResponseWithObject(
            json{{"error", "forbidden"}, {"reason", "Databases cannot be created over HTTP."}});
    }
    // The error text is spelt so on purpose: peers match it as it stands.
    return httpJSONDataResponseWithObject(json{{"error", "unkown_command"}});
}
