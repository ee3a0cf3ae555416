// The HTTP server of the database service: serves one local context's
// databases with a JSON protocol (ODBLocalContext::httpResponseForMethod).
//
// Accepts GET, HEAD, PUT, DELETE and POST; the server component answers any
// other method with 405 before the context sees it. Every request of one
// server runs on the server's serial queue, one at a time, except the
// storing of a bulk update, which runs on the server's background queue so
// that other connections are answered meanwhile. The context owns
// the server and outlives it; the server keeps a plain reference.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/HttpServer.h"

class ODBLocalContext;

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

    // False with the component's message when no socket could be bound.
    bool start(std::string* error);
    // Not from the server's own queue.
    void stop();
    // The bound port (known once start returned true).
    uint16_t port() const;

    ODBLocalContext& orvelDBContext() const { return context_; }

  private:
    ODBLocalContext& context_;
    platform::HttpServer server_;
};

// The service's replies (the data-response extension).
namespace ODBHTTPDataResponse {

// Status 200, body: the object's compact JSON text and one line feed; no
// content type. Text that is not UTF-8 is replaced, never thrown on.
platform::HttpResponse httpJSONDataResponseWithObject(const nlohmann::json& object);

}  // namespace ODBHTTPDataResponse
