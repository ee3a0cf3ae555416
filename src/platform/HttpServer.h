// A small HTTP/1.1 server: one Asio thread per server, which is also the
// server's serial queue, so every request handler of one server runs one at
// a time on that queue (Queue::current() is the server's queue there).
//
// Wire behaviour:
// - The request target is handed on exactly as received (not unescaped).
// - Any method token is read; `acceptsMethod` picks the ones the service
//   knows, others get "405 Method Not Allowed" before the handler sees them.
// - A body is framed (Content-Length or chunked) for every method, so a
//   keep-alive connection stays in step whatever the method.
// - Header block and body are capped (431 / 413, then the connection
//   closes); a malformed request gets 400 and the connection closes.
// - Bodies in flight share one memory budget (503 when it is spent). An
//   allocation failure or any other exception in a connection's handling
//   closes that connection only; the server goes on.
// - A Transfer-Encoding other than a single "chunked" gets "501 Not
//   Implemented" and the connection closes.
// - "Expect: 100-continue" is answered before the body is read.
// - HEAD replies carry the headers (Content-Length of the body the handler
//   returned) and no body.
// - Idle connections and slow requests are closed after their time-outs;
//   a header block must come whole within `headerTimeout` of its first
//   byte.
// - At most `maxConnections` connections at once, at most
//   `maxConnectionsPerAddress` from one remote address, and the last
//   `connectionsKeptForNewAddresses` only for addresses holding none; a
//   connection over a cap gets "503 Service Unavailable" and is closed.
// - Listens on IPv4 and, where the machine has it, IPv6, on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Queue.h"

namespace platform {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;  // "1.0" or "1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddress;  // numeric, without port

    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

// A file sent as a reply body: the server writes the headers with the size
// taken at open as Content-Length, then streams the file in chunks from the
// open descriptor, so neither the whole file nor the server's queue is held
// for the time of the transfer. A file that shrinks meanwhile ends the
// connection early. Owns the descriptor (closed when the last holder goes).
class HttpFileBody {
  public:
    // Opens a regular file for reading; a FIFO, device or folder is refused
    // without blocking. nullptr, with the reason in *why, when it cannot be
    // opened, is not a regular file or is larger than `maxBytes`.
    static std::shared_ptr<HttpFileBody> open(const std::string& path, uint64_t maxBytes,
                                              std::string* why = nullptr);
    ~HttpFileBody();
    HttpFileBody(const HttpFileBody&) = delete;
    HttpFileBody& operator=(const HttpFileBody&) = delete;

    int descriptor() const { return fd_; }
    uint64_t size() const { return size_; }
    // Which file was opened (links followed): what the descriptor reads,
    // whatever the path names by now.
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

  private:
    HttpFileBody(int fd, uint64_t size, uint64_t device, uint64_t inode)
        : fd_(fd), size_(size), device_(device), inode_(inode) {}
    int fd_;
    uint64_t size_;
    uint64_t device_;
    uint64_t inode_;
};

struct HttpResponse {
    int status = 200;
    // Content-Length and Connection are added by the server.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the server calls it on its background queue (one call at a
    // time, apart from the server's queue, which goes on serving the other
    // connections) and sends the response it returns instead of this one;
    // an exception thrown there becomes a 500. For long work, such as
    // storing a large write, that must not hold up other requests.
    std::function<HttpResponse()> later;
    // When set, sent in place of `body`.
    std::shared_ptr<HttpFileBody> file;

    static HttpResponse text(int status, std::string body);
};

class HttpServer {
  public:
    struct Options {
        uint16_t port = 0;  // 0: any free port
        std::string label = "com.wavenest.http";
        size_t maxHeaderBytes = 16 * 1024;
        size_t maxBodyBytes = 64u * 1024 * 1024;
        // All request bodies being received or handled at once share this
        // budget: a body it cannot take now is refused with 503 before it
        // is read (a chunked body may grow up to what is left when it
        // starts, then 413).
        size_t maxBodyBytesInFlight = 256u * 1024 * 1024;
        std::chrono::milliseconds requestTimeout{30000};
        std::chrono::milliseconds idleTimeout{60000};
        // From a request's first byte to the end of its header block.
        std::chrono::milliseconds headerTimeout{5000};
        size_t maxConnections = 128;
        // Connections one remote address may hold at once: a peer's bursts
        // of parallel requests (artwork, songs) fit, a quarter of the whole.
        size_t maxConnectionsPerAddress = 32;
        // Of maxConnections, this many are kept for addresses that hold
        // no connection yet (at most a quarter of them), so that busy
        // addresses cannot take them all.
        size_t connectionsKeptForNewAddresses = 32;
        // nullptr accepts every method.
        std::function<bool(std::string_view method)> acceptsMethod;
    };
    // Runs on the server's queue; an exception thrown here becomes a 500.
    // It may take the request's body (move it out) instead of copying it.
    using Handler = std::function<HttpResponse(HttpRequest&)>;

    HttpServer(Options options, Handler handler);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving. False, with a message in `error`, when no
    // socket could be bound. The port is known when this returns.
    bool start(std::string* error = nullptr);
    // Closes the listeners and every connection and joins the thread. Must
    // not be called from the server's own queue.
    void stop();

    uint16_t port() const;
    bool isRunning() const;
    Queue& queue();

    // Number of open connections (tests).
    size_t connectionCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
