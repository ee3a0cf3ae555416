/*
 * Supplies what the tests share: scratch folders, captured log lines, whole-file reads and writes,
 * and a blocking TCP client. The client gathers received bytes in one buffer, which its readers
 * wait on against a fixed deadline and then cut replies from. Bytes beyond one reply stay there
 * for the next read. Set-up and write errors throw, while a time-out or a closed peer shows as an
 * empty or shorter result.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/NetService.h"
#include "platform/RunLoop.h"
#include "platform/SystemLog.h"

namespace wntest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // string holds the real path afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wntest-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to take it out before the
    // members go. The mutex covers lines logged on one thread while a test reads them on another.
    platform::setSystemLogSinkForTesting([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() { platform::setSystemLogSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
        if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
}

bool runMainUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return platform::runMainLoopUntil(condition, timeout);
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", with no error; the fixture stamp check relies on this
// when no stamp exists yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace wntest

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace wntest {

RawConnection::RawConnection(const std::string& host, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    // Only IPv6 text contains a colon, so it decides the address family.
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // Close by hand, because the destructor does not run when a constructor throws.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error, and so an exception, where
        // SIGPIPE would end the test program. The loop continues after a partial send.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
}

// Does one poll and at most one recv, and returns true only if bytes were added. A time-out leaves
// eof_ unset, so a later call may still succeed; a receive error counts as end of stream.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Rounded down to whole milliseconds, so 0.9 ms left counts as passed.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string RawConnection::readResponse(bool head, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return {};
    }
    // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "hi", the blank line is found at 34,
    // headerEnd is 38 and the whole response is 40 bytes.
    size_t headerEnd = end + 4;
    size_t length = 0;
    std::string lower = pending_.substr(0, headerEnd);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break stops a match inside a longer header name. The pattern has 17
    // characters, and stoul skips the space after it. Without the header the length stays 0.
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos && !head) {
        length = std::stoul(lower.substr(p + 17));
    }
    while (pending_.size() < headerEnd + length) {
        if (!fill(deadline)) return {};
    }
    std::string out = pending_.substr(0, headerEnd + length);
    // Erase just this response, so one that follows on the same connection can be read next.
    pending_.erase(0, headerEnd + length);
    return out;
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
}

// Throws away whatever was still unread, so read the expected replies first. With a peer that
// stays open it waits out the whole time-out.
bool RawConnection::peerClosed(std::chrono::milliseconds timeout) {
    readUntilClosed(timeout);
    return eof_;
}

std::string httpExchange(uint16_t port, const std::string& request, bool head) {
    RawConnection c("127.0.0.1", port);
    c.send(request);
    return c.readResponse(head);
}

}  // namespace wntest

namespace wntest {

// A bad address fails the test but does not stop it; the zero address is then used. inet_pton
// already gives network byte order.
std::string v4(const char* text, uint16_t port) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return platform::sockaddrIPv4(a.s_addr, port);
}

std::string v6(const char* text, uint16_t port, uint32_t scope) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return platform::sockaddrIPv6(a.s6_addr, port, scope);
}

}  // namespace wntest
