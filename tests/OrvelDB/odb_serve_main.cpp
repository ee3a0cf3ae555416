// Test driver: serves one writable database of a fresh in-memory context
// over HTTP on a free port, prints "port <n>" on stdout and runs until
// SIGTERM or SIGINT.
//
//   odb_serve --database <name> [--hang-on-bulk]
//
// With --hang-on-bulk a bulk POST to the database prints "bulk" on stdout
// and never returns (the test then kills the process mid-request).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "OrvelDB/ODBInMemoryContext.h"
#include "platform/HttpServer.h"

int main(int argc, char** argv) {
    std::string database = "wavenest-merge";
    bool hangOnBulk = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--database") && i + 1 < argc) {
            database = argv[++i];
        } else if (!std::strcmp(argv[i], "--hang-on-bulk")) {
            hangOnBulk = true;
        } else {
            std::fprintf(stderr, "usage: %s --database <name> [--hang-on-bulk]\n", argv[0]);
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ODBInMemoryContext context;
    context.insertDatabaseWithName(database);
    context.setHTTPWritableDatabaseName(database);

    std::unique_ptr<platform::HttpServer> hangingServer;
    uint16_t port = 0;
    std::string error;
    if (hangOnBulk) {
        platform::HttpServer::Options options;
        hangingServer = std::make_unique<platform::HttpServer>(
            options, [&](const platform::HttpRequest& request) {
                if (request.method == "POST" && request.target == "/" + database) {
                    std::printf("bulk\n");
                    std::fflush(stdout);
                    for (;;) pause();
                }
                return context.httpResponseForMethod(request.method, request.target, request.body);
            });
        if (!hangingServer->start(&error))
            port = 0;
        else
            port = hangingServer->port();
    } else if (context.startServerAtPort(0, "", "", &error)) {
        port = context.serverPort();
    }
    if (port == 0) {
        std::fprintf(stderr, "odb_serve: %s\n", error.c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    // A hanging handler never returns, so that server is not joined.
    if (hangingServer) _exit(0);
    return 0;
}
