/*
 * Drives a Python device simulator as a child process and builds the inputs tests feed to it or
 * compare with it. Commands go down one pipe and are acknowledged on another, while what the
 * simulator observed arrives through a JSON-lines file in the temporary folder. The constructor
 * returns only after the child has announced its port, so service() can hand out a reachable
 * address at once. The record queries reread the file on each call, so they see whatever has been
 * written by then.
 */
#include "support/DeviceSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wntest {

DeviceSimulator::DeviceSimulator(std::vector<std::string> switches) {
    std::vector<std::string> args{"python3",  WN_AIRPLAY_DEVICE_SIM_SCRIPT, "--host", "127.0.0.1",
                                  "--record", dir_.file("record.jsonl")};
    args.insert(args.end(), switches.begin(), switches.end());
    // These pointers refer to the strings inside `args`, which must therefore not change until the
    // spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // descriptors 0 and 1 stay open. Otherwise the child would hold a writer to its own input and
    // never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start python3");
    // Starting python3 takes seconds on a busy machine: a wait that only
    // delays a failure costs nothing when the simulator is quick.
    std::string line = readLine(std::chrono::seconds(120));
    if (line.rfind("listening ", 0) != 0)
        throw std::runtime_error("simulator did not start: " + line);
    // The port follows the ten characters of "listening ", so "listening 7000" gives 7000.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
}

DeviceSimulator::~DeviceSimulator() {
    // The guard matters because kill with -1 would signal every process it may reach. waitpid then
    // reaps the child, blocking until it has exited.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
}

// Returns the next line without its newline. An empty result stands for a time-out, end of output
// or a read error, and a blank line looks the same.
std::string DeviceSimulator::readLine(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so output arriving in pieces cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto nl = pendingOutput_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pendingOutput_.substr(0, nl);
            // One read may bring several lines or part of one; the rest stays buffered for the
            // next call.
            pendingOutput_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fromChild_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        char buf[4096];
        ssize_t n = ::read(fromChild_, buf, sizeof buf);
        if (n <= 0) return {};
        pendingOutput_.append(buf, static_cast<size_t>(n));
    }
}

void DeviceSimulator::command(const std::string& line) {
    std::string text = line + "\n";
    // A partial write counts as failure too, since the simulator would be left with an incomplete
    // command.
    if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("simulator gone");
    while (true) {
        std::string reply = readLine(std::chrono::seconds(10));
        if (reply.empty()) throw std::runtime_error("simulator did not acknowledge " + line);
        // Other lines are dropped, and each one read starts a new ten-second wait.
        if (reply == "done " + line) return;
    }
}

platform::NetServiceRef DeviceSimulator::service(const std::string& name) const {
    auto s = std::make_shared<platform::NetService>(name, "_airplay._tcp.", "local.");
    s->setAddresses({{platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), port_), 1}});
    s->setPort(port_);
    return s;
}

std::vector<nlohmann::json> DeviceSimulator::records(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.file("record.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;  // a line being written
        // A record without "kind" compares as null, so it passes only when no filter is given.
        if (kind.empty() || record["kind"] == kind) out.push_back(std::move(record));
    }
    return out;
}

std::vector<nlohmann::json> DeviceSimulator::requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records("request")) {
        if (path.empty() || r["path"] == path) out.push_back(r);
    }
    return out;
}

nlohmann::json DeviceSimulator::waitForRecord(
    const std::string& kind, const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) const {
    nlohmann::json found;
    // The file is read again at each check, so records appended during the wait are found. The
    // match is copied out because the list it sits in is temporary; on a time-out `found` stays
    // null.
    runMainUntil(
        [&] {
            for (auto& r : records(kind)) {
                if (match(r)) {
                    found = r;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::string rawBytes(const nlohmann::json& record) {
    std::string hex = record.value("raw_hex", "");
    std::string out;
    // Two digits make one byte, so "0aff" gives 0A FF; an odd last digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string sineWav(double frequency, double seconds, int rate) {
    auto frames = static_cast<uint32_t>(seconds * rate);
    std::string pcm;
    for (uint32_t i = 0; i < frames; ++i) {
        // The peak of 12000 stays well inside the 16-bit range, so the cast cannot overflow.
        auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * frequency * i / rate));
        pcm.push_back(static_cast<char>(v & 0xFF));
        pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    auto le16 = [](uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of format chunk and 8 of
    // data header make 36, plus the samples. One second at 44100 Hz is 88200 sample bytes, so the
    // field holds 88236.
    std::string wav = "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " +
                      le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) +
                      le16(16) + "data" + le32(static_cast<uint32_t>(pcm.size()));
    return wav + pcm;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte AF becomes "af".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace wntest
