// HTTP/1.1 messages as an AirPlay device exchanges them: a record type, the
// serialiser for requests and an incremental framer. Pure functions, any
// thread.
//
// The framer is our own because a general HTTP parser reads a response
// without Content-Length until the end of the connection, which would
// swallow the device's first event after its "101" reply. It is strict on
// purpose: any byte sequence it cannot frame exactly is an error, since a
// skipped or misread message would pair later replies with the wrong
// requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Caps of the framer (bad data from a device is refused, never awaited).
constexpr size_t kAPHTTPMaxStartLineBytes = 8 * 1024;
constexpr size_t kAPHTTPMaxHeaderBytes = 16 * 1024;  // start line and fields, up to CR LF CR LF
constexpr size_t kAPHTTPMaxHeaderFields = 100;
constexpr size_t kAPHTTPMaxBodyBytes = 1024 * 1024;

// One received or built message: the record handed to the connection's
// delegate. A response keeps the protocol token ("HTTP/1.1") as its method.
struct APHTTPMessage {
    bool isResponse = false;
    std::string method;  // request method, or the protocol token of a response
    std::string url;     // request target as received (requests only)
    int statusCode = 0;  // responses only
    std::vector<std::pair<std::string, std::string>> header;  // in wire order
    std::optional<std::string> data;                          // absent without a body

    // The first field of that name, compared case-insensitively.
    std::optional<std::string> headerValue(std::string_view name) const;
    // The path of `url`: the part before "?", for an absolute-form target
    // the path of the URL ("/" when it has none).
    std::string path() const;
};

// One step of framing the bytes at the front of a receive buffer.
struct APHTTPFrame {
    enum class Status { needMore, message, error };
    Status status = Status::needMore;
    size_t consumed = 0;  // bytes of the message (and leading empty lines)
    APHTTPMessage message;
    std::string error;  // why the bytes cannot be framed
};

// Frames the first complete message of `buffer`. needMore: keep the bytes
// and wait (the caps are checked on the partial bytes too); error: the
// stream cannot be framed any further and the connection must close.
APHTTPFrame APHTTPFrameMessage(std::string_view buffer);

// The wire form of a request: "METHOD target HTTP/1.1", the fields in the
// given order, the empty line, the body.
std::string APHTTPSerializeRequest(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const std::string& body);
