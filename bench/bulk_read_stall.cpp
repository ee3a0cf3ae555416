// How long a read waits while a peer stores a 100,000-document bulk update
// through the database service. One connection posts the bulk; another
// reads one document over and over until the bulk's reply comes. Prints
// the longest and the median read during the bulk, and the ratio of the
// longest to the median read of an idle service measured in the same run.
// Run for each store: bulk_read_stall [InMemory|SQLite]...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBPersistentContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// A blocking keep-alive HTTP client for replies with Content-Length.
class Client {
  public:
    // Connects to a server on the loopback address; `port` is in host byte order. The constructor
    // throws when the connection is refused, so a finished Client has an open socket, kept for
    // later exchanges.
    explicit Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Client() { close(fd_); }

    // Sends one request and blocks until its whole reply is in, then returns the body alone. The
    // status line isn't looked at, so an error reply comes back like any other.
    std::string exchange(const std::string& method, const std::string& target,
                         const std::string& body = {}) {
        std::string request =
            method + " " + target +
            " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        // send may take only part of a long request such as the bulk, so the loop goes on from the
        // first unsent byte. MSG_NOSIGNAL turns a closed peer into an error return instead of a
        // SIGPIPE that would end the process.
        for (size_t sent = 0; sent < request.size();) {
            ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = pending_.find("Content-Length: ");
                // The 16 skips "Content-Length: " itself, and stoul stops at the line's end:
                // "Content-Length: 42" gives 42. With the blank line found at 80, the reply is
                // complete at 80 + 4 + 42 = 126 bytes; until then the loop receives more and looks
                // again.
                size_t length = std::stoul(pending_.substr(at + 16));
                if (pending_.size() >= end + 4 + length) {
                    std::string body = pending_.substr(end + 4, length);
                    // Drops just this reply, so bytes received after it stay for the next
                    // exchange.
                    pending_.erase(0, end + 4 + length);
                    return body;
                }
            }
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("connection closed");
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: for 200 samples, index 100.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Measures one store from an empty database to the printed result. Any name but "SQLite" gets the
// in-memory store.
void run(const std::string& store) {
    std::unique_ptr<ODBLocalContext> context;
    std::string dir;
    if (store == "SQLite") {
        // A fresh folder, removed afterwards.
        char folder[] = "/tmp/bulk_read_stall.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        if (!mkdtemp(folder)) throw std::runtime_error("cannot make a folder");
        dir = folder;
        auto persistent = std::make_unique<ODBPersistentContext>();
        persistent->setBaseDir(dir);
        context = std::move(persistent);
    } else {
        context = std::make_unique<ODBInMemoryContext>();
    }
    context->insertDatabaseWithName("wavenest-merge");
    context->setHTTPWritableDatabaseName("wavenest-merge");
    if (!context->startServerAtPort(0, "", "")) throw std::runtime_error("cannot start");
    uint16_t port = context->serverPort();
    auto db = context->localDatabaseWithName("wavenest-merge");
    db->updateDocument(nlohmann::json{{"_id", "probe"}, {"title", "probe"}});

    nlohmann::json docs = nlohmann::json::array();
    // The bulk's text is finished before any clock starts, so making the documents doesn't count
    // as bulk time.
    for (int i = 0; i < benchsongs::kDocuments; ++i) docs.push_back(benchsongs::song(i));
    std::string bulk = nlohmann::json{{"docs", std::move(docs)}}.dump();

    Client reader(port);
    std::vector<double> idle;
    // The idle reads use the connection, document and request of the later ones, which leaves the
    // bulk as the difference between the two sets.
    for (int i = 0; i < 200; ++i) {
        auto t0 = Clock::now();
        reader.exchange("GET", "/wavenest-merge/probe");
        idle.push_back(ms(Clock::now() - t0));
    }

    std::atomic<bool> done{false};
    Clock::duration bulkTime{};
    std::string bulkReply;
    std::thread writer([&] {
        // Connects before taking t0, so the bulk time covers just the exchange. `done` is set
        // last, after the reply and the time are stored.
        Client client(port);
        auto t0 = Clock::now();
        bulkReply = client.exchange("POST", "/wavenest-merge", bulk);
        bulkTime = Clock::now() - t0;
        done = true;
    });
    std::vector<double> during;
    std::vector<std::pair<double, double>> slowest;  // (length, start after the bulk began)
    auto begin = Clock::now();
    // A read that starts before `done` and ends after it still counts. If the bulk ends before the
    // first check, there are no samples, and the longest and the median are printed as 0.
    while (!done) {
        auto t0 = Clock::now();
        reader.exchange("GET", "/wavenest-merge/probe");
        during.push_back(ms(Clock::now() - t0));
        slowest.emplace_back(during.back(), ms(t0 - begin));
    }
    // Sorting through reverse iterators puts the longest reads first.
    std::sort(slowest.rbegin(), slowest.rend());
    if (slowest.size() > 5) slowest.resize(5);
    writer.join();
    double longest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    std::printf(
        "%-8s bulk of %d documents: %.0f ms, reply %s"
        "         reads during it: %zu, longest %.1f ms, median %.2f ms; idle read median %.3f ms; "
        "longest/idle %.0fx\n",
        store.c_str(), benchsongs::kDocuments, ms(bulkTime), bulkReply.c_str(), during.size(),
        longest, median(during), median(idle), longest / std::max(median(idle), 1e-6));
    std::printf("         slowest reads (ms, started at ms):");
    for (auto [length, at] : slowest) std::printf(" %.0f@%.0f", length, at);
    std::printf("\n");
    // The folder goes last, after the server has stopped and the context is released. `dir` is
    // empty for the in-memory store, which has nothing to remove.
    context->stopServer();
    context.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> stores;
    for (int i = 1; i < argc; ++i) stores.emplace_back(argv[i]);
    if (stores.empty()) stores = {"InMemory", "SQLite"};
    for (const auto& store : stores) run(store);
    return 0;
}
