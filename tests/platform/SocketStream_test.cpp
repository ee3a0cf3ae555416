// The socket stream against a peer that sends as fast as it can while the
// main queue is held: reading waits for the reader, so the bytes queued for
// the main queue stay within the bound and the peer is held back by the
// full socket; once the queue runs, every byte arrives, in order, and the
// end after them.
#include "platform/SocketStream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/NetService.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using platform::SocketStream;

// Byte `i` of the flood: a lost, repeated or swapped chunk changes it.
uint8_t floodByte(uint64_t i) { return uint8_t(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

// Accepts one connection and sends `total` bytes of the flood on it as fast
// as the socket takes them, then closes it.
class FloodingPeer {
  public:
    explicit FloodingPeer(uint64_t total) : total_(total) {
        listener_ = wntest::listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::vector<std::string> address() const {
        return {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), port_)};
    }
    uint64_t sent() const { return sent_.load(); }

    // Waits until the peer has sent everything or has sent nothing more for
    // a while (the socket is full). Returns what it had sent.
    uint64_t waitUntilHeldOrDone() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t before = sent();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            uint64_t now = sent();
            if (now == total_ || (now == before && now > 0)) return now;
            before = now;
        }
        return sent();
    }

  private:
    void run() {
        int fd = wntest::acceptWithin(listener_, 10000);
        if (fd < 0) return;
        int small = 64 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string chunk;
        while (sent_ < total_ && !stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint64_t at = sent_;
            chunk.resize(std::min<uint64_t>(64 << 10, total_ - at));
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(floodByte(at + i));
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n > 0) sent_ += uint64_t(n);
        }
        ::close(fd);
    }

    uint64_t total_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<uint64_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SocketStream, ReadingWaitsForTheMainQueueAndDeliversEveryByteInOrder) {
    // Far more than the socket buffers of both sides hold (the receiving
    // side's may grow to 32 MiB here).
    constexpr uint64_t kFlood = 96u << 20;
    FloodingPeer peer(kFlood);

    std::shared_ptr<SocketStream> stream;
    bool opened = false, ended = false;
    std::string error;
    uint64_t received = 0;
    uint64_t firstWrongByte = UINT64_MAX;
    size_t mostQueued = 0;
    platform::SocketStreamEvents events;
    events.opened = [&](const std::string&) { opened = true; };
    events.bytesAvailable = [&](const std::string& bytes) {
        mostQueued = std::max(mostQueued, stream->queuedReadBytes());
        for (char c : bytes) {
            if (uint8_t(c) != floodByte(received) && firstWrongByte == UINT64_MAX)
                firstWrongByte = received;
            ++received;
        }
    };
    events.endEncountered = [&] { ended = true; };
    events.errorOccurred = [&](bool, const std::string& text) { error = text; };
    stream = SocketStream::connect(peer.address(), std::chrono::seconds(10), events);
    ASSERT_TRUE(wntest::runMainUntil([&] { return opened; }));

    // The main queue is held: this thread runs none of its tasks meanwhile.
    uint64_t sentWhileHeld = peer.waitUntilHeldOrDone();
    EXPECT_LE(stream->queuedReadBytes(), SocketStream::kMaxQueuedReadBytes);
    EXPECT_LT(sentWhileHeld, kFlood) << "the peer sent everything while nobody read";

    ASSERT_TRUE(
        wntest::runMainUntil([&] { return ended || !error.empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, kFlood);
    EXPECT_EQ(firstWrongByte, UINT64_MAX) << "first byte out of order at " << firstWrongByte;
    EXPECT_LE(mostQueued, SocketStream::kMaxQueuedReadBytes);
    EXPECT_EQ(stream->queuedReadBytes(), 0u);
    stream->close();
}

}  // namespace
