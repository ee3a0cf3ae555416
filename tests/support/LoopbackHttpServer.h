// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one request per
// connection, answers from a handler, and records what it was asked. One
// connection at a time, or each on its own thread when made `concurrent`
// (the handler must then be thread-safe).
// Header-only so any test program can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wntest {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
inline int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// The next connection, or -1 when none came within `ms` milliseconds.
inline int acceptWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

class LoopbackHttpServer {
  public:
    struct Request {
        std::string method;
        std::string target;                          // as sent: path and query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        std::vector<std::pair<std::string, std::string>> headers;
        bool hangUp = false;                 // close without answering
        std::chrono::milliseconds delay{0};  // before the reply starts
        size_t bytesPerSecond = 0;           // trickles the body; 0: at once
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttpServer(Handler handler, bool concurrent = false)
        : handler_(std::move(handler)), concurrent_(concurrent) {
        fd_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackHttpServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Replies whose sending stopped because the client had gone (closed
    // or reset the connection) before the whole body was out.
    size_t repliesCutShort() const { return cutShort_; }

  private:
    void run() {
        while (!stop_) {
            int c = acceptWithin(fd_, 50);
            if (c < 0) continue;
            if (concurrent_) {
                connections_.emplace_back([this, c] {
                    serve(c);
                    ::close(c);
                });
            } else {
                serve(c);
                ::close(c);
            }
        }
    }

    void serve(int c) {
        std::string in;
        char buf[4096];
        size_t headerEnd;
        while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        Request req;
        std::string head = in.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        size_t s1 = first.find(' '), s2 = first.rfind(' ');
        req.method = first.substr(0, s1);
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                req.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            pos = e + 2;
        }
        req.body = in.substr(headerEnd + 4);
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            size_t want = std::stoul(it->second);
            while (req.body.size() < want) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.body.append(buf, static_cast<size_t>(n));
            }
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        Reply reply = handler_(req);
        if (reply.hangUp || !sleepUnlessStopped(reply.delay)) return;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          " X\r\nContent-Type: " + reply.contentType +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                          "\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        size_t bodyStart = out.size();
        out += reply.body;
        // Trickled bodies go out in tenths of a second's worth.
        size_t chunk =
            reply.bytesPerSecond ? std::max<size_t>(1, reply.bytesPerSecond / 10) : out.size();
        size_t sent = 0;
        while (sent < out.size()) {
            size_t end = sent < bodyStart ? bodyStart : std::min(out.size(), sent + chunk);
            if (!reply.bytesPerSecond) end = out.size();
            ssize_t n = ::send(c, out.data() + sent, end - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ++cutShort_;
                return;
            }
            sent += static_cast<size_t>(n);
            if (reply.bytesPerSecond && sent >= bodyStart && sent < out.size() &&
                !sleepUnlessStopped(std::chrono::milliseconds(100)))
                return;
        }
    }

    // False when the server stopped meanwhile.
    bool sleepUnlessStopped(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !stop_;
    }

    Handler handler_;
    bool concurrent_ = false;
    std::vector<std::thread> connections_;  // accept thread only
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> cutShort_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace wntest
