#include "OrvelDB/ODBHTTPServer.h"

#include "OrvelDB/ODBContext.h"
#include "OrvelDB/ODBHTTPRoutes.h"
#include "platform/HttpServer.h"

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
    : context_(context),
      server_(std::make_unique<platform::HttpServer>(
          serverOptions(port), [this](platform::HttpRequest& request) {
              return context_.httpResponseForMethod(request.method, request.target,
                                                    std::move(request.body));
          })) {}

ODBHTTPServer::~ODBHTTPServer() { stop(); }

bool ODBHTTPServer::acceptsMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
           method == "POST";
}

platform::HttpResponse ODBHTTPServer::httpResponseForReply(ODBHTTPReply reply) {
    platform::HttpResponse response;
    response.status = reply.status;
    response.body = std::move(reply.body);
    if (reply.later) {
        response.later = [later = std::move(reply.later)] { return httpResponseForReply(later()); };
    }
    return response;
}

bool ODBHTTPServer::start(std::string* error) { return server_->start(error); }

void ODBHTTPServer::stop() { server_->stop(); }

uint16_t ODBHTTPServer::port() const { return server_->port(); }

platform::HttpResponse ODBLocalContext::httpResponseForMethod(const std::string& method,
                                                              const std::string& uri,
                                                              std::string body) {
    return ODBHTTPServer::httpResponseForReply(
        ODBHTTPRoutes::replyForRequest(*this, method, uri, std::move(body)));
}
