/*
 * Runs TCP client connections on one shared Asio thread and hands their results to the main queue.
 * `connect` parses the addresses and posts the start to that thread, where `tryNext` walks them
 * until one accepts; from then on `read` and `writeNext` continue from their own completion
 * handlers. Once started, socket state is touched on the I/O thread alone, while two atomic
 * counters and the `alive` flag are shared with callers. `post` carries events back, and `taken`
 * restarts a paused read as they are delivered.
 */
#include "platform/SocketStream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/Queue.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reading goes on while a whole read more stays within the bound.
constexpr size_t kReadWhileAtMost =
    SocketStream::kMaxQueuedReadBytes - SocketStream::kReadChunkBytes;

// The one I/O thread of every stream.
class IOThread {
  public:
    // Members are built in declaration order, so the context and its guard exist before the thread
    // runs. Without the guard, `run` would return once no operation was pending and later streams
    // would not be served.
    IOThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        thread_.detach();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

IOThread& ioThread() {
    static IOThread* thread = new IOThread;  // never freed: streams may outlive statics
    return *thread;
}

// Uses memcpy because the string's bytes need not be aligned for these structs. The length checks
// prevent reading past a short string, which gives nullopt, as do other address families.
std::optional<tcp::endpoint> endpointFromSockaddr(const std::string& bytes) {
    if (bytes.size() < sizeof(sa_family_t)) return std::nullopt;
    sa_family_t family;
    std::memcpy(&family, bytes.data(), sizeof family);
    if (family == AF_INET && bytes.size() >= sizeof(sockaddr_in)) {
        sockaddr_in sa;
        std::memcpy(&sa, bytes.data(), sizeof sa);
        asio::ip::address_v4::bytes_type a;
        std::memcpy(a.data(), &sa.sin_addr, 4);
        // The address bytes are already in the network order Asio expects; the port is converted,
        // so bytes 1F 90 become 8080.
        return tcp::endpoint(asio::ip::address_v4(a), ntohs(sa.sin_port));
    }
    if (family == AF_INET6 && bytes.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sa;
        std::memcpy(&sa, bytes.data(), sizeof sa);
        asio::ip::address_v6::bytes_type a;
        std::memcpy(a.data(), &sa.sin6_addr, 16);
        return tcp::endpoint(asio::ip::address_v6(a, sa.sin6_scope_id), ntohs(sa.sin6_port));
    }
    return std::nullopt;
}

}  // namespace

// Handlers and posted events hold a shared_ptr to this, so it can outlive the `SocketStream`
// handle until the last of them is gone. A single thread runs the handlers, so the fields marked
// for it need no lock.
struct SocketStream::Impl : std::enable_shared_from_this<SocketStream::Impl> {
    Impl() : socket(ioThread().io()), timer(ioThread().io()) {}

    SocketStreamEvents events;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // I/O thread only.
    tcp::socket socket;
    asio::steady_timer timer;
    std::vector<tcp::endpoint> endpoints;
    std::vector<std::string> sockaddrs;  // as given, one per endpoint
    size_t next = 0;
    bool connected = false;
    bool dead = false;
    bool writing = false;
    // Reading stopped until the reader takes what is queued.
    bool readPaused = false;
    std::deque<std::string> outgoing;
    std::array<char, kReadChunkBytes> readBuffer;

    std::atomic<size_t> pending{0};
    // Read and posted, not yet delivered (any thread).
    std::atomic<size_t> queuedRead{0};

    void post(std::function<void()> task) {
        // The flag is read when the task runs, not when it is queued, so events still waiting when
        // `close` is called are dropped.
        dispatchMain([alive = alive, task = std::move(task)] {
            if (alive->load()) task();
        });
    }

    void fail(bool reading, std::string text) {
        if (dead) return;
        // Set before the socket closes: operations then ending with an error find `dead` and
        // return, so a stream reports at most one error.
        dead = true;
        boost::system::error_code ec;
        timer.cancel();
        socket.close(ec);
        post([self = shared_from_this(), reading, text] {
            if (self->events.errorOccurred) self->events.errorOccurred(reading, text);
        });
    }

    void tryNext() {
        if (dead) return;
        if (next >= endpoints.size()) {
            fail(false, endpoints.empty() ? "no address to connect to" : "connection refused");
            return;
        }
        boost::system::error_code ec;
        // Closing the socket of a failed attempt lets async_connect open a new one for this
        // endpoint's protocol, IPv4 or IPv6.
        socket.close(ec);
        size_t index = next++;
        auto endpoint = endpoints[index];
        socket.async_connect(endpoint,
                             [self = shared_from_this(), index](boost::system::error_code ec) {
                                 if (self->dead) return;
                                 if (ec) {
                                     self->tryNext();
                                     return;
                                 }
                                 self->connected = true;
                                 self->timer.cancel();
                                 boost::system::error_code ignored;
                                 self->socket.set_option(tcp::no_delay(true), ignored);
                                 self->post([self, index] {
                                     if (self->events.opened)
                                         self->events.opened(self->sockaddrs[index]);
                                 });
                                 self->read();
                                 // Sends what `write` queued while the connection was being made.
                                 self->writeNext();
                             });
    }

    void read() {
        socket.async_read_some(
            asio::buffer(readBuffer),
            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                if (self->dead) return;
                bool full = false;
                if (n > 0) {
                    // The limit is 262144 - 16384 = 245760 bytes. Fifteen full chunks undelivered
                    // just equal it and reading goes on; a sixteenth makes 262144 and pauses it.
                    full = self->queuedRead.fetch_add(n) + n > kReadWhileAtMost;
                    self->post([self, bytes = std::string(self->readBuffer.data(), n)] {
                        self->taken(bytes.size());
                        if (self->events.bytesAvailable) self->events.bytesAvailable(bytes);
                    });
                }
                if (ec == asio::error::eof) {
                    self->post([self] {
                        if (self->events.endEncountered) self->events.endEncountered();
                    });
                    // The stream is not marked dead here: the peer ended only its sending side, so
                    // writes can still go out.
                    return;
                }
                if (ec) {
                    self->fail(true, ec.message());
                    return;
                }
                if (full) {
                    // The main queue is behind: the next read waits for it
                    // (`taken`), and the peer meets a full socket meanwhile.
                    self->readPaused = true;
                    return;
                }
                self->read();
            });
    }

    // Main queue: the reader took `n` bytes. The one delivery that makes
    // room for a whole read again resumes reading; the stream paused in the
    // read that left no room, which ran on the I/O thread before.
    void taken(size_t n) {
        size_t before = queuedRead.fetch_sub(n);
        // `before` is the count ahead of this delivery: 262144 less 16384 leaves 245760 and
        // resumes, while a delivery starting at 245760 returns here.
        if (before <= kReadWhileAtMost || before - n > kReadWhileAtMost) return;
        // This may be posted before `readPaused` is set, but the read handler that sets it is
        // already running on that thread and finishes first.
        asio::post(ioThread().io(), [self = shared_from_this()] {
            if (self->dead || !self->readPaused) return;
            self->readPaused = false;
            self->read();
        });
    }

    void writeNext() {
        // One write at a time, since overlapping async_write calls on a socket could mix their
        // bytes.
        if (dead || !connected || writing) return;
        if (outgoing.empty()) return;
        writing = true;
        // The buffer points into the front string, which must stay until the handler pops it;
        // push_back on a deque does not move existing elements.
        asio::async_write(socket, asio::buffer(outgoing.front()),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->writing = false;
                              if (self->dead) return;
                              if (ec) {
                                  self->fail(false, ec.message());
                                  return;
                              }
                              self->pending -= self->outgoing.front().size();
                              self->outgoing.pop_front();
                              if (self->outgoing.empty()) {
                                  self->post([self] {
                                      if (self->events.spaceAvailable)
                                          self->events.spaceAvailable();
                                  });
                              }
                              self->writeNext();
                          });
    }
};

std::shared_ptr<SocketStream> SocketStream::connect(std::vector<std::string> sockaddrs,
                                                    std::chrono::milliseconds connectTimeout,
                                                    SocketStreamEvents events) {
    auto impl = std::make_shared<Impl>();
    impl->events = std::move(events);
    for (const auto& a : sockaddrs) {
        // Unreadable addresses are left out of both lists, keeping their indexes paired: if the
        // second of three is dropped, index 1 is the third in each.
        if (auto endpoint = endpointFromSockaddr(a)) {
            impl->endpoints.push_back(*endpoint);
            impl->sockaddrs.push_back(a);
        }
    }
    asio::post(ioThread().io(), [impl, connectTimeout] {
        impl->timer.expires_after(connectTimeout);
        impl->timer.async_wait([impl](boost::system::error_code ec) {
            // `ec` is set when the timer was cancelled. The `connected` test covers a timer that
            // had already expired, whose queued handler cancel cannot stop.
            if (ec || impl->connected) return;
            impl->fail(false, "connect timed out");
        });
        impl->tryNext();
    });
    return std::shared_ptr<SocketStream>(new SocketStream(std::move(impl)));
}

SocketStream::SocketStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketStream::~SocketStream() { close(); }

void SocketStream::write(std::string bytes) {
    if (bytes.empty()) return;
    // Counted before the post, so `pendingWriteBytes` includes these bytes as soon as `write`
    // returns.
    impl_->pending += bytes.size();
    asio::post(ioThread().io(), [impl = impl_, bytes = std::move(bytes)]() mutable {
        if (impl->dead) return;
        impl->outgoing.push_back(std::move(bytes));
        impl->writeNext();
    });
}

size_t SocketStream::pendingWriteBytes() const { return impl_->pending.load(); }

size_t SocketStream::queuedReadBytes() const { return impl_->queuedRead.load(); }

void SocketStream::close() {
    // Only the first call goes on, so the destructor may follow an explicit `close`.
    if (!impl_->alive->exchange(false)) return;
    asio::post(ioThread().io(), [impl = impl_] {
        impl->dead = true;
        boost::system::error_code ec;
        impl->timer.cancel();
        impl->socket.close(ec);
    });
}

}  // namespace platform
