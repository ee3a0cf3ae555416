// Peak memory of an AirPlay connection whose device floods it with events
// while the main queue is behind: a device on loopback sends "POST /event"
// requests (a small XML property list each) as fast as its socket takes
// them and reads the replies; the main queue is held for HOLD seconds (the
// application busy elsewhere), then runs until every event sent has been
// read into a value and answered. Prints what the device sent while the
// main queue was held, the events handled, and the peak resident memory
// with its growth over the reference of the same run: the process's
// memory with the connection open, before the flood.
//
// usage: airplay_event_flood_bench [HOLD-SECONDS [FLOOD-MiB]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "QXMediaKit/AirPlay/APPersistentConnection.h"
#include "platform/NetService.h"
#include "platform/Plist.h"
#include "platform/RunLoop.h"
#include "support/LoopbackHttpServer.h"

namespace {

const std::string kEventBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>category</key><string>video</string>"
    "<key>sessionID</key><integer>1</integer><key>state</key><string>playing</string>"
    "</dict></plist>\n";

const std::string kEvent =
    "POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\n"
    "Content-Length: " +
    std::to_string(kEventBody.size()) + "\r\nX-Apple-Session-ID: s\r\n\r\n" + kEventBody;

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Sends whole events until told to stop or `maxBytes` are sent, reading and
// dropping the replies; then ends its sending side and reads until closed.
class FloodingDevice {
  public:
    explicit FloodingDevice(uint64_t maxBytes) : maxBytes_(maxBytes) {
        listener_ = wntest::listenOnLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingDevice() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::vector<std::string> address() const {
        return {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), port_)};
    }
    void startFlood() { flood_ = true; }
    void stopFlood() { stop_ = true; }
    uint64_t sentBytes() const { return sent_.load(); }
    uint64_t sentEvents() const { return sent_.load() / kEvent.size(); }
    bool finished() const { return finished_.load(); }

  private:
    void run() {
        int fd = wntest::acceptWithin(listener_, 10000);
        if (fd < 0) return;
        char sink[65536];
        std::string burst;
        for (int i = 0; i < 64; ++i) burst += kEvent;
        while (!flood_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Whole events only: the flood stops at an event's end.
        size_t inBurst = 0;
        for (;;) {
            bool ending = stop_ || sent_ >= maxBytes_;
            if (ending && inBurst % kEvent.size() == 0) break;
            pollfd p{fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & POLLIN) {
                if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
            }
            if (!(p.revents & POLLOUT)) continue;
            size_t want = burst.size() - inBurst;
            if (ending) want = kEvent.size() - inBurst % kEvent.size();
            ssize_t n = ::send(fd, burst.data() + inBurst, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n <= 0) continue;
            sent_ += uint64_t(n);
            inBurst = (inBurst + size_t(n)) % burst.size();
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
        finished_ = true;
    }

    uint64_t maxBytes_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> flood_{false}, stop_{false}, finished_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

struct CountingDelegate : APPersistentConnectionDelegate {
    uint64_t events = 0;
    uint64_t read = 0;
    bool closed = false;
    void airPlayPersistentConnectionReversed(APPersistentConnection&) override {}
    unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection&,
                                                        const APHTTPMessage& record) override {
        ++events;
        if (record.data && platform::plistToJson(*record.data)) ++read;
        return 200;
    }
    void airPlayPersistentConnectionReceivedResponse(APPersistentConnection&,
                                                     const APHTTPMessage&) override {}
    void airPlayPersistentConnectionClosed(APPersistentConnection&) override { closed = true; }
};

}  // namespace

int main(int argc, char** argv) {
    int holdSeconds = argc > 1 ? std::atoi(argv[1]) : 3;
    uint64_t floodMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
    if (holdSeconds < 1 || floodMiB < 1) {
        std::fprintf(stderr, "usage: %s [HOLD-SECONDS [FLOOD-MiB]]\n", argv[0]);
        return 2;
    }
    FloodingDevice device(floodMiB << 20);
    CountingDelegate delegate;
    auto connection = APPersistentConnection::create(device.address(), "s", &delegate);
    platform::runMainLoopFor(std::chrono::milliseconds(300));  // connected, nothing sent yet
    double reference = peakMiB();

    device.startFlood();
    std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));  // the main queue is held
    uint64_t sentWhileHeld = device.sentBytes();
    device.stopFlood();
    bool done = platform::runMainLoopUntil([&] { return delegate.closed && device.finished(); },
                                           std::chrono::minutes(5));
    double peak = peakMiB();

    std::printf("held the main queue %d s; the device sent %.1f MiB meanwhile (%llu events)\n",
                holdSeconds, double(sentWhileHeld) / 1048576.0,
                static_cast<unsigned long long>(sentWhileHeld / kEvent.size()));
    std::printf("events sent %llu, handled %llu, read as property lists %llu%s\n",
                static_cast<unsigned long long>(device.sentEvents()),
                static_cast<unsigned long long>(delegate.events),
                static_cast<unsigned long long>(delegate.read),
                done ? "" : " (timed out before the end)");
    std::printf(
        "peak resident memory %.1f MiB; reference before the flood %.1f MiB; "
        "growth %.1f MiB (ratio %.2f)\n",
        peak, reference, peak - reference, peak / reference);
    connection->closeStreams();
    return done && delegate.events == device.sentEvents() ? 0 : 1;
}
