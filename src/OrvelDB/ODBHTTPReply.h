// The database service's reply: what a route's handler gives back, plain
// data with no server types, so that the databases and views answer the
// service without knowing its server. ODBHTTPServer turns it into the HTTP
// response it sends.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

struct ODBHTTPReply {
    int status = 200;
    // Sent as it stands; the service sends no content type.
    std::string body;
    // When set, the server calls it on its background queue (apart from the
    // server's queue, which goes on serving other connections) and sends
    // what it returns instead of this reply; an exception thrown there
    // becomes a 500. For long work, such as storing a bulk update.
    std::function<ODBHTTPReply()> later;
};

// The service's replies (the data-response extension).
namespace ODBHTTPDataResponse {

// Status 200, body: the object's compact JSON text and one line feed; no
// content type. Text that is not UTF-8 is replaced, never thrown on.
ODBHTTPReply httpJSONDataResponseWithObject(const nlohmann::json& object);

}  // namespace ODBHTTPDataResponse
