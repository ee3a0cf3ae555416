// The database service's start and stop (ODBHTTPRoutes answers the
// requests).
#include "OrvelDB/ODBContext.h"
#include "OrvelDB/ODBHTTPServer.h"
#include "OrvelDB/ODBLocalDatabase.h"

void ODBLocalContext::setServicePublisher(ServicePublisher publisher) {
    // The publisher is only stored here. startServerAtPort reads it when a server starts, so
    // setting one while the server runs announces nothing until the next start.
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
        // One hold covers the check, the start and the storing, so two callers cannot both start a
        // server.
        std::lock_guard lock(serviceMutex_);
        if (httpServer_) {
            if (error) *error = "the database service is already running";
            return false;
        }
        auto server =
            std::make_unique<ODBHTTPServer>(*this, port > 0 ? static_cast<uint16_t>(port) : 0);
        // On failure httpServer_ stays empty, so a later call may try again.
        if (!server->start(error)) return false;
        boundPort = server->port();
        httpServer_ = std::move(server);
        publisher = publisher_;
    }
    // Called on a copy after the lock is released, so the callback may itself call serverPort. It
    // gets the port the server reports, not the one asked for.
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
        // Moving the pointer out makes serverPort answer 0 at once; a second stop finds null and
        // does nothing.
        server = std::move(httpServer_);
    }
    // Outside the lock: a request running on the server's queue may read
    // the writable name while the server is joined.
    server.reset();
}
