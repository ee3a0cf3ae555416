// The HTTP server of the database service: serves one local context's
// databases with a JSON protocol. ODBHTTPRoutes picks the handler of each
// request; handlers answer with an ODBHTTPReply, which the server sends.
//
// Accepts GET, HEAD, PUT, DELETE and POST; the server component answers any
// other method with 405 before the routes see it. Every request of one
// server runs on the server's serial queue, one at a time, except the
// storing of a bulk update, which runs on the server's background queue so
// that other connections are answered meanwhile. The context owns
// the server and outlives it; the server keeps a plain reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OrvelDB/ODBHTTPReply.h"

class ODBLocalContext;

namespace platform {
class HttpServer;
struct HttpResponse;
}  // namespace platform

class ODBHTTPServer {
  public:
    // Request bodies above this are refused by the server (413): a bulk
    // update of a few hundred thousand song documents still fits.
    static constexpr size_t kMaxBodyBytes = 128u << 20;

    // port 0: any free port. Not started yet.
    ODBHTTPServer(ODBLocalContext& context, uint16_t port);
    ~ODBHTTPServer();  // stops
    ODBHTTPServer(const ODBHTTPServer&) = delete;
    ODBHTTPServer& operator=(const ODBHTTPServer&) = delete;

    // The methods the service answers (others get the component's 405).
    static bool acceptsMethod(std::string_view method);

    // The HTTP response that carries the reply (its deferred work too).
    static platform::HttpResponse httpResponseForReply(ODBHTTPReply reply);

    // False with the component's message when no socket could be bound.
    bool start(std::string* error);
    // Not from the server's own queue.
    void stop();
    // The bound port (known once start returned true).
    uint16_t port() const;

    ODBLocalContext& orvelDBContext() const { return context_; }

  private:
    ODBLocalContext& context_;
    std::unique_ptr<platform::HttpServer> server_;
};
