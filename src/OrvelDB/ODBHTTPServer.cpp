#include "OrvelDB/ODBHTTPServer.h"

#include "OrvelDB/ODBContext.h"

namespace {

platform::HttpServer::Options serverOptions(uint16_t port) {
    platform::HttpServer::Options options;
    options.port = port;
    options.label = "com.wavenest.orveldb.http";
    options.maxBodyBytes = ODBHTTPServer::kMaxBodyBytes;
    options.acceptsMethod = &ODBHTTPServer::acceptsMethod;
    return options;
}

}  // namespace

ODBHTTPServer::ODBHTTPServer(ODBLocalContext& context, uint16_t port)
    : context_(context), server_(serverOptions(port), [this](const platform::HttpRequest& request) {
          return context_.httpResponseForMethod(request.method, request.target, request.body);
      }) {}

ODBHTTPServer::~ODBHTTPServer() { stop(); }

bool ODBHTTPServer::acceptsMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
           method == "POST";
}

bool ODBHTTPServer::start(std::string* error) { return server_.start(error); }

void ODBHTTPServer::stop() { server_.stop(); }

uint16_t ODBHTTPServer::port() const { return server_.port(); }

platform::HttpResponse ODBHTTPDataResponse::httpJSONDataResponseWithObject(
    const nlohmann::json& object) {
    platform::HttpResponse response;
    response.status = 200;
    response.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.body += '\n';
    return response;
}
