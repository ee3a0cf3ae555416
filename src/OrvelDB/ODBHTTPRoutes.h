// The database service's dispatch: one table of routes (method + pattern ->
// handler) tried in order; the first route whose method and pattern match
// the request answers it. Any thread; the server calls it on its queue.
#pragma once

#include <string>

#include "OrvelDB/ODBHTTPReply.h"

class ODBLocalContext;

class ODBHTTPRoutes {
  public:
    // The reply to one request (URI exactly as the request line carries
    // it). Never fails: every answer is a status-200 JSON reply, the bulk
    // update's deferred one included.
    static ODBHTTPReply replyForRequest(ODBLocalContext& context, const std::string& method,
                                        const std::string& uri, std::string body);
};
