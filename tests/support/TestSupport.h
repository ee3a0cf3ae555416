// Helpers shared by the test programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wntest {

// A 32-bit value as four big-endian bytes.
inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The socket address bytes (as NetService keeps them) of an IPv4 or IPv6
// address in text; a test failure when the text is not one.
std::string v4(const char* text, uint16_t port = 0);
std::string v6(const char* text, uint16_t port = 0, uint32_t scope = 0);

// A 28-bit value as an ID3v2 synchsafe integer (7 bits a byte, big-endian).
inline std::string synchsafe(uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// A fresh folder below the test run's private temporary folder, removed
// when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Collects system-log entries while alive.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs the main loop until the condition holds or the time-out passes.
bool runMainUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

}  // namespace wntest

namespace wntest {

// A raw TCP client for wire tests: sends bytes exactly as given and reads
// replies byte for byte.
class RawConnection {
  public:
    // Connects to host ("127.0.0.1" or "::1") and port; throws on failure.
    RawConnection(const std::string& host, uint16_t port);
    ~RawConnection();
    void send(const std::string& bytes);
    // One whole HTTP response (status line, headers, Content-Length body;
    // no body when `head`). "" when the peer closed before a whole one came
    // or nothing came within the time-out.
    std::string readResponse(bool head = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything until the peer closes (or the time-out).
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer has closed the connection (reads EOF within timeout).
    bool peerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// Sends one request on a new connection and returns the first response.
std::string httpExchange(uint16_t port, const std::string& request, bool head = false);

}  // namespace wntest
