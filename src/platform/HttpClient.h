// Synchronous HTTP requests through libcurl.
//
// Every request has a connect and a total time-out and caps on the reply's
// header block and body; only http and https are spoken, certificates and
// host names are always checked, and redirects are followed only when the
// request allows some (never from https to http). Blocking: never call it on the main queue.
// Callable from any other thread; each call uses its own handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent when not empty; PUT and POST without one send "Content-Length: 0"
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds totalTimeout{30000};
    size_t maxReplyBytes = 8u << 20;
    size_t maxHeaderBytes = 64u << 10;
    // When set, the body goes to it piece by piece as it arrives instead of
    // into the response's `body` (which stays empty); `maxReplyBytes` still
    // applies. Answering false ends the request (error "refused by the
    // receiver"). Called on the requesting thread.
    std::function<bool(const char* data, size_t size)> bodyReceiver;
    // When set, the request ends (error "cancelled") within about a second
    // of the flag turning true, also while it waits for a reply.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    long maxRedirects = 0;  // 0: a redirect is the reply
    // PEM file of the certificate authorities to trust; "" = the system's.
    std::string caFile;
    // Aborted when fewer than `lowSpeedBytesPerSecond` arrive per second
    // for `lowSpeedTime` on end; 0 bytes per second never aborts.
    size_t lowSpeedBytesPerSecond = 0;
    std::chrono::seconds lowSpeedTime{0};
};

struct HttpClientResponse {
    // 0 when no reply arrived.
    long status = 0;
    std::string body;
    // Empty on success; else why the request failed (time-out, reply too
    // large, refused connection, ...). `status` and `body` are then unusable.
    std::string error;

    bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

class HttpClient {
  public:
    // Sets the transfer library up once. Its set-up is not safe beside
    // other threads, nor while the process exits: the program calls this
    // before it starts any; a request made without it does it first.
    static void initialize();
    static HttpClientResponse perform(const HttpClientRequest& request);
    static HttpClientResponse get(const std::string& url) {
        HttpClientRequest r;
        r.url = url;
        return perform(r);
    }
};

}  // namespace platform
