#include "platform/HttpServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "platform/SystemLog.h"

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The server's thread: an io_context that is also a serial Queue.
class AsioQueue final : public Queue {
  public:
    explicit AsioQueue(std::string label)
        : Queue(std::move(label)), work_(asio::make_work_guard(io_)) {}

    void async(Task task) override {
        asio::post(io_, [task = std::move(task), label = label()] {
            try {
                task();
            } catch (const std::exception& e) {
                systemLogf("%s: task failed: %s", label.c_str(), e.what());
            }
        });
    }

    // An exception escaping a handler (an allocation failure while a body
    // is read, say) ends only the operation it came from: the connection
    // it belonged to is dropped with it, and the loop goes on.
    void run() {
        CurrentScope scope(this);
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                systemLogf("%s: a connection failed: %s", label().c_str(), e.what());
            } catch (...) {
                systemLogf("%s: a connection failed", label().c_str());
            }
        }
    }

    void finish() { work_.reset(); }

    asio::io_context io_;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

std::string serialize(const HttpResponse& res, unsigned version, bool keepAlive, bool head) {
    std::string reason(http::obsolete_reason(static_cast<http::status>(res.status)));
    if (reason.empty() || reason == "<unknown-status>") reason = "Unknown";
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : res.headers) {
        if (iequals(k, "Content-Length") || iequals(k, "Connection")) continue;
        out += k + ": " + v + "\r\n";
    }
    out += "Content-Length: " +
           std::to_string(res.file ? res.file->size() : static_cast<uint64_t>(res.body.size())) +
           "\r\n";
    if (!keepAlive && version == 11) out += "Connection: close\r\n";
    if (keepAlive && version == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head && !res.file) out += res.body;
    return out;
}

// The numeric remote address (an IPv4 address mapped into IPv6 as IPv4),
// or "" once the peer is gone.
std::string remoteAddressOf(const tcp::socket& socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return {};
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string();
}

// The piece of a file body read and written at a time.
constexpr size_t kFileChunkBytes = 256 * 1024;

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

std::shared_ptr<HttpFileBody> HttpFileBody::open(const std::string& path, uint64_t maxBytes,
                                                 std::string* why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (why) *why = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    std::string reason;
    if (fstat(fd, &st) != 0) {
        reason = std::string("cannot read its attributes: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        reason = "larger than " + std::to_string(maxBytes) + " bytes";
    }
    if (!reason.empty()) {
        ::close(fd);
        if (why) *why = reason;
        return nullptr;
    }
    return std::shared_ptr<HttpFileBody>(new HttpFileBody(fd, static_cast<uint64_t>(st.st_size),
                                                          static_cast<uint64_t>(st.st_dev),
                                                          static_cast<uint64_t>(st.st_ino)));
}

HttpFileBody::~HttpFileBody() { ::close(fd_); }

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

struct HttpServer::Impl {
    Options options;
    Handler handler;
    // Body bytes reserved by the connections, and the connections of each
    // remote address (server thread only; declared before the queue so that
    // sessions dropped with it can give theirs back).
    size_t bodyBytesInFlight = 0;
    std::map<std::string, size_t> connectionsByAddress;
    AsioQueue queue;
    // Runs the responses' `later` work; made by start, drained by stop.
    std::unique_ptr<SerialQueue> background;
    tcp::acceptor v4{queue.io_};
    tcp::acceptor v6{queue.io_};
    std::thread thread;
    std::atomic<uint16_t> boundPort{0};
    std::atomic<bool> running{false};
    std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);

    struct Session;
    std::map<Session*, std::weak_ptr<Session>> sessions;  // server thread only

    Impl(Options o, Handler h)
        : options(std::move(o)), handler(std::move(h)), queue(options.label) {}

    void accept(tcp::acceptor& acceptor);
    // Whether a new connection from `address` is within the caps.
    bool admits(const std::string& address) const;
    // Answers 503 and closes.
    void refuse(tcp::socket socket);
};

struct HttpServer::Impl::Session : std::enable_shared_from_this<Session> {
    // Bodies of at least kLargeBodyBytes are read kBodyReadBytes at a time.
    static constexpr size_t kLargeBodyBytes = 64u << 10;
    static constexpr size_t kBodyReadBytes = 256u << 10;

    Impl& server;
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    asio::steady_timer timer;
    std::string out;
    std::shared_ptr<std::atomic<size_t>> open;
    size_t reserved = 0;  // of the server's body budget, for the current request
    std::string address;  // the remote address, counted in connectionsByAddress

    Session(Impl& s, tcp::socket sock, std::string remote)
        : server(s),
          socket(std::move(sock)),
          timer(s.queue.io_),
          open(s.open),
          address(std::move(remote)) {
        ++*open;
        ++server.connectionsByAddress[address];
    }
    ~Session() {
        releaseBody();
        auto it = server.connectionsByAddress.find(address);
        if (it != server.connectionsByAddress.end() && --it->second == 0)
            server.connectionsByAddress.erase(it);
        --*open;
    }

    void releaseBody() {
        server.bodyBytesInFlight -= reserved;
        reserved = 0;
    }

    // Takes the body's share of the budget: what Content-Length says, or
    // for a chunked body the per-request cap or what is left, whichever is
    // less (the parser's limit then). False when the budget cannot take it.
    bool reserveBody() {
        size_t left = server.options.maxBodyBytesInFlight - server.bodyBytesInFlight;
        size_t need = 0;
        if (auto length = parser->content_length()) {
            need = static_cast<size_t>(*length);
        } else if (parser->chunked()) {
            need = std::min(server.options.maxBodyBytes, left);
            if (need == 0) return false;
            parser->body_limit(need);
        }
        if (need > left) return false;
        reserved = need;
        server.bodyBytesInFlight += need;
        return true;
    }

    void arm(std::chrono::milliseconds after) {
        timer.expires_after(after);
        timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                beast::error_code ignored;
                self->socket.close(ignored);
            }
        });
    }

    void readRequest() {
        releaseBody();
        if (buffer.capacity() > kBodyReadBytes / 2) buffer.shrink_to_fit();
        parser.emplace();
        parser->header_limit(static_cast<uint32_t>(server.options.maxHeaderBytes));
        parser->body_limit(server.options.maxBodyBytes);
        if (buffer.size() > 0) return readHeader();
        // Idle until the first byte; from then on the header's deadline.
        arm(server.options.idleTimeout);
        socket.async_wait(tcp::socket::wait_read,
                          [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->close();
                              self->readHeader();
                          });
    }

    void readHeader() {
        arm(server.options.headerTimeout);
        http::async_read_header(
            socket, buffer, *parser,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return fail(ec);
        // Only the chunked coding is known: a body in any other would be
        // read as the next request.
        auto& fields = parser->get();
        if (fields.count(http::field::transfer_encoding) > 0) {
            auto coding = fields[http::field::transfer_encoding];
            std::string_view text(coding.data(), coding.size());
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            if (fields.count(http::field::transfer_encoding) != 1 || !iequals(text, "chunked"))
                return respondAndClose(501);
        }
        if (!reserveBody()) return respondAndClose(503);
        arm(server.options.requestTimeout);
        auto& req = parser->get();
        auto expect = req[http::field::expect];
        if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") &&
            req.version() == 11) {
            out = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(socket, asio::buffer(out),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        // The parser reads no more than the buffer has room for, and after
        // the header that is about a kilobyte: a large body is read in
        // large pieces instead of one system call per kilobyte.
        if (reserved >= kLargeBodyBytes) buffer.reserve(kBodyReadBytes);
        http::async_read(socket, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->fail(ec);
                             self->onRequest();
                         });
    }

    void fail(beast::error_code ec) {
        if (ec == http::error::header_limit) return respondAndClose(431);
        if (ec == http::error::body_limit) return respondAndClose(413);
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::bad_descriptor || ec == http::error::partial_message) {
            return close();
        }
        respondAndClose(400);
    }

    void respondAndClose(int status) {
        HttpResponse res = HttpResponse::text(
            status, std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n");
        write(serialize(res, 11, false, false), false);
    }

    void onRequest() {
        auto& req = parser->get();
        HttpRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        request.version = req.version() == 10 ? "1.0" : "1.1";
        for (const auto& field : req) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = std::move(req.body());
        request.remoteAddress = address;
        bool keepAlive = req.keep_alive();
        unsigned version = req.version() == 10 ? 10 : 11;

        bool head = request.method == "HEAD";
        HttpResponse response;
        if (server.options.acceptsMethod && !server.options.acceptsMethod(request.method)) {
            response = HttpResponse::text(405, "Method Not Allowed\n");
        } else {
            response = respond(request.method + " " + request.target,
                               [&] { return server.handler(request); });
        }
        if (response.later && server.background) {
            // The work may take longer than a request may: no time-out
            // while it runs; the write arms one again.
            timer.cancel();
            server.background->async([self = shared_from_this(), later = std::move(response.later),
                                      what = request.method + " " + request.target, version,
                                      keepAlive, head] {
                HttpResponse done = self->respond(what, later);
                done.later = nullptr;
                std::shared_ptr<HttpFileBody> file = head ? nullptr : done.file;
                asio::post(self->server.queue.io_,
                           [self, bytes = serialize(done, version, keepAlive, head), keepAlive,
                            file] { self->write(bytes, keepAlive, file); });
            });
            return;
        }
        write(serialize(response, version, keepAlive, head), keepAlive,
              head ? nullptr : response.file);
    }

    // The response `make` gives; a 500 (logged) when it throws.
    HttpResponse respond(const std::string& what, const std::function<HttpResponse()>& make) {
        try {
            return make();
        } catch (const std::exception& e) {
            systemLogf("%s: request %s failed: %s", server.options.label.c_str(), what.c_str(),
                       e.what());
        } catch (...) {
            systemLogf("%s: request %s failed", server.options.label.c_str(), what.c_str());
        }
        return HttpResponse::text(500, "Internal Server Error\n");
    }

    void write(std::string bytes, bool keepAlive, std::shared_ptr<HttpFileBody> file = nullptr) {
        out = std::move(bytes);
        arm(server.options.requestTimeout);
        asio::async_write(
            socket, asio::buffer(out),
            [self = shared_from_this(), keepAlive, file](beast::error_code ec, size_t) {
                if (ec) return self->close();
                if (file) return self->sendFile(file, 0, keepAlive);
                if (!keepAlive) return self->close();
                self->readRequest();
            });
    }

    // Streams the file body from `offset` on, one chunk per write.
    void sendFile(const std::shared_ptr<HttpFileBody>& file, uint64_t offset, bool keepAlive) {
        if (offset >= file->size()) {
            if (!keepAlive) return close();
            return readRequest();
        }
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(kFileChunkBytes, file->size() - offset));
        out.resize(want);
        ssize_t n;
        do {
            n = ::pread(file->descriptor(), out.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // The file shrank or cannot be read: the promised length cannot be
        // kept, so the connection ends and the client sees a short reply.
        if (n <= 0) return close();
        arm(server.options.requestTimeout);
        asio::async_write(
            socket, asio::buffer(out.data(), static_cast<size_t>(n)),
            [self = shared_from_this(), file, next = offset + static_cast<uint64_t>(n), keepAlive](
                beast::error_code ec, size_t) {
                if (ec) return self->close();
                self->sendFile(file, next, keepAlive);
            });
    }

    void close() {
        beast::error_code ignored;
        timer.cancel();
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        server.sessions.erase(this);
    }
};

bool HttpServer::Impl::admits(const std::string& address) const {
    size_t total = open->load();
    auto it = connectionsByAddress.find(address);
    size_t mine = it == connectionsByAddress.end() ? 0 : it->second;
    if (total >= options.maxConnections || mine >= options.maxConnectionsPerAddress) return false;
    // The kept slots are for addresses that hold none yet.
    size_t kept = std::min(options.maxConnections / 4, options.connectionsKeptForNewAddresses);
    size_t shared = options.maxConnections - kept;
    return mine == 0 || total < shared;
}

void HttpServer::Impl::refuse(tcp::socket socket) {
    static const std::string kReply =
        serialize(HttpResponse::text(503, "Service Unavailable\n"), 11, false, false);
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    // The reply fits the socket's buffer: the write does not wait for the peer.
    asio::async_write(*held, asio::buffer(kReply), [held](beast::error_code, size_t) {
        beast::error_code ignored;
        held->shutdown(tcp::socket::shutdown_send, ignored);
        held->close(ignored);
    });
}

void HttpServer::Impl::accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like fail at once every time: wait
            // a moment instead of spinning on the error.
            auto timer =
                std::make_shared<asio::steady_timer>(queue.io_, std::chrono::milliseconds(100));
            timer->async_wait([this, &acceptor, timer](beast::error_code waitError) {
                if (!waitError && acceptor.is_open()) accept(acceptor);
            });
            return;
        }
        std::string address = remoteAddressOf(socket);
        if (!admits(address)) {
            refuse(std::move(socket));
        } else {
            auto session = std::make_shared<Session>(*this, std::move(socket), std::move(address));
            sessions[session.get()] = session;
            session->readRequest();
        }
        accept(acceptor);
    });
}

HttpServer::HttpServer(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

namespace {
bool openAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool v6only, beast::error_code& ec) {
    a.open(ep.protocol(), ec);
    if (ec) return false;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (v6only) a.set_option(asio::ip::v6_only(true), ec);
    a.bind(ep, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return false;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}
}  // namespace

bool HttpServer::start(std::string* error) {
    if (impl_->running) return true;
    beast::error_code ec;
    // With port 0 the IPv4 listener picks the port and IPv6 takes the same
    // one; should that one be taken for IPv6, try again with a new port.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!openAcceptor(impl_->v4, {asio::ip::address_v4::any(), impl_->options.port}, false,
                          ec)) {
            if (error)
                *error = "cannot listen on IPv4 port " + std::to_string(impl_->options.port) +
                         ": " + ec.message();
            return false;
        }
        uint16_t port = impl_->v4.local_endpoint().port();
        beast::error_code ec6;
        if (openAcceptor(impl_->v6, {asio::ip::address_v6::any(), port}, true, ec6) ||
            ec6 != asio::error::address_in_use || impl_->options.port != 0) {
            impl_->boundPort = port;
            break;
        }
        impl_->v4.close(ec);
    }
    if (impl_->boundPort == 0) {
        if (error) *error = "cannot find a port free for IPv4 and IPv6";
        return false;
    }
    impl_->accept(impl_->v4);
    if (impl_->v6.is_open()) impl_->accept(impl_->v6);
    if (!impl_->background)
        impl_->background = std::make_unique<SerialQueue>(impl_->options.label + ".background");
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->queue.run(); });
    return true;
}

void HttpServer::stop() {
    if (!impl_ || !impl_->running) return;
    if (impl_->queue.isCurrent())
        throw std::logic_error("HttpServer::stop called on its own queue");
    if (!impl_->running.exchange(false)) return;
    impl_->queue.sync([this] {
        beast::error_code ignored;
        impl_->v4.close(ignored);
        impl_->v6.close(ignored);
        auto sessions = impl_->sessions;
        for (auto& [ptr, weak] : sessions) {
            if (auto s = weak.lock()) s->close();
        }
        impl_->sessions.clear();
    });
    // Work still running for a closed connection ends before the server's
    // queue does; what it posts back is dropped with the queue.
    impl_->background->sync([] {});
    impl_->queue.finish();
    impl_->queue.io_.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpServer::port() const { return impl_->boundPort; }
bool HttpServer::isRunning() const { return impl_->running; }
Queue& HttpServer::queue() { return impl_->queue; }
size_t HttpServer::connectionCount() const { return impl_->open->load(); }

}  // namespace platform
