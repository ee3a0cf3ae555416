// A TCP client connection whose events arrive on the main queue: the
// stand-in for a pair of run-loop scheduled socket streams.
//
// All streams share one process-wide Asio thread (made on first use, never
// freed), which only does socket I/O and posts events; it never calls into
// the application. Reading waits for the reader: once kMaxQueuedReadBytes
// are posted and not yet delivered, the stream stops reading until the
// main queue has taken them, so a peer sending faster than the main queue
// runs fills the socket's buffers, not memory.
//
// Threads: `connect`, `write` and `close` may be called from any thread;
// every event runs on the main queue. After `close` returns (or the last
// handle is dropped) on the main queue, no further event of this stream runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // before Boost.Asio, which needs std::exchange
#include <vector>

namespace platform {

struct SocketStreamEvents {
    // The connection is established, to this one of the addresses given.
    std::function<void(const std::string& sockaddr)> opened;
    // Bytes arrived (never empty).
    std::function<void(const std::string& bytes)> bytesAvailable;
    // Everything written so far has been handed to the system.
    std::function<void()> spaceAvailable;
    // Connect failure or time-out (`reading` false), a read error such as a
    // reset (`reading` true) or a write error such as a broken pipe
    // (`reading` false). The stream is dead afterwards.
    std::function<void(bool reading, const std::string& text)> errorOccurred;
    // The peer closed its sending side.
    std::function<void()> endEncountered;
};

class SocketStream {
  public:
    // Bytes read and posted to the main queue, not yet delivered, never
    // more than this: the stream reads only while a whole chunk fits.
    static constexpr size_t kMaxQueuedReadBytes = 256 * 1024;
    static constexpr size_t kReadChunkBytes = 16 * 1024;

    // Connects to the first of `sockaddrs` (Linux socket addresses with
    // their ports; IPv6 keeps its scope id) that accepts, trying them in
    // order, all within `connectTimeout`. Bytes written before the
    // connection is up are sent once it is. No addresses: the error event
    // follows at once.
    static std::shared_ptr<SocketStream> connect(std::vector<std::string> sockaddrs,
                                                 std::chrono::milliseconds connectTimeout,
                                                 SocketStreamEvents events);

    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    // Appends to the stream's own buffer; bytes go out in order and whole.
    void write(std::string bytes);

    // Bytes accepted by `write` and not yet handed to the system.
    size_t pendingWriteBytes() const;
    // Bytes read and posted, not yet handed to `bytesAvailable`.
    size_t queuedReadBytes() const;

    // Closes the socket; no event runs afterwards (see the header comment).
    void close();

    struct Impl;

  private:
    explicit SocketStream(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
