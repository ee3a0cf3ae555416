#include "OrvelDB/ODBHTTPReply.h"

ODBHTTPReply ODBHTTPDataResponse::httpJSONDataResponseWithObject(const nlohmann::json& object) {
    ODBHTTPReply reply;
    reply.status = 200;
    reply.body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reply.body += '\n';
    return reply;
}
