// The socket stream against a peer that sends as fast as it can while the
// main queue is held: reading waits for the reader, so the bytes queued for
// the main queue stay within the bound and the peer is held back by the
// full socket; once the queue runs, every byte arrives, in order, and the
// end after them.
#include "platform/SocketStream.h"

#include <gtest/gtest.h>

#include "support/FloodingPeer.h"
#include "support/TestSupport.h"

namespace {

using platform::SocketStream;

// Byte `i` of the flood: a lost, repeated or swapped chunk changes it.
uint8_t floodByte(uint64_t i) { return uint8_t(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

TEST(SocketStream, ReadingWaitsForTheMainQueueAndDeliversEveryByteInOrder) {
    // Far more than the socket buffers of both sides hold (the receiving
    // side's may grow to 32 MiB here).
    constexpr uint64_t kFlood = 96u << 20;
    std::string flood(kFlood, '\0');
    for (uint64_t i = 0; i < kFlood; ++i) flood[i] = char(floodByte(i));
    wntest::FloodingPeer peer(std::move(flood));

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
