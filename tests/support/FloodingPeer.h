// A peer on loopback that floods the one connection it accepts: it sends
// the given bytes as fast as its socket takes them (its send buffer kept
// small, so what it has sent is close to what the other side took), reads
// and drops whatever comes back, and ends its sending side once all are
// sent. It closes when the other side does or when it is destroyed.
// Header-only so any test program can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetService.h"
#include "support/LoopbackHttpServer.h"

namespace wntest {

class FloodingPeer {
  public:
    explicit FloodingPeer(std::string bytes) : bytes_(std::move(bytes)) {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    FloodingPeer(const FloodingPeer&) = delete;
    FloodingPeer& operator=(const FloodingPeer&) = delete;

    std::vector<std::string> address() const {
        return {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), port_)};
    }
    uint64_t sent() const { return sent_.load(); }
    uint64_t total() const { return bytes_.size(); }

    // Waits until the peer has sent everything or has sent nothing more for
    // half a second (the other side stopped reading). Returns what it had
    // sent by then.
    uint64_t waitUntilHeldOrDone() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t before = sent();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            uint64_t now = sent();
            if (now == total() || (now == before && now > 0)) return now;
            before = now;
        }
        return sent();
    }

  private:
    void run() {
        int fd = acceptWithin(listener_, 10000);
        if (fd < 0) return;
        int small = 64 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        char sink[65536];
        bool ended = false;
        while (!stop_) {
            pollfd p{fd, short(POLLIN | (ended ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
            }
            if (ended || !(p.revents & POLLOUT)) continue;
            uint64_t at = sent_;
            size_t want = std::min<uint64_t>(64 << 10, bytes_.size() - at);
            ssize_t n = ::send(fd, bytes_.data() + at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n > 0) sent_ += uint64_t(n);
            if (sent_ == bytes_.size()) {
                ::shutdown(fd, SHUT_WR);
                ended = true;
            }
        }
        ::close(fd);
    }

    const std::string bytes_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace wntest
