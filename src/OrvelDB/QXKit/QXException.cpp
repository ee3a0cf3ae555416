/*
 * Captures the call stack when a traced error is constructed and later writes an exception's stack
 * to the system log. Logging takes the first form the carrier offers: ready symbols, then return
 * addresses, then a text of addresses. The last two become hex strings that addr2line, run as a
 * child process, turns into names. Captured frames stay raw addresses until symbols are asked for.
 */
#include "OrvelDB/QXKit/QXException.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/SystemLog.h"

extern char** environ;

namespace {

constexpr int kMaxFrames = 128;

// Runs addr2line once per module with the module-relative offsets of the
// addresses and returns what it printed.
std::string symbolise(const std::vector<std::string>& addressTexts) {
    std::map<std::string, std::vector<std::string>> byModule;
    // The map sorts by name, so this keeps the modules in order of first appearance. Output is
    // grouped by module: frames from A, B, A come out as A, A, B.
    std::vector<std::string> order;
    for (const auto& text : addressTexts) {
        void* addr = reinterpret_cast<void*>(std::strtoull(text.c_str(), nullptr, 16));
        Dl_info info{};
        std::string module = "/proc/self/exe";
        uintptr_t offset = reinterpret_cast<uintptr_t>(addr);
        if (addr && dladdr(addr, &info) && info.dli_fname && info.dli_fbase) {
            module = info.dli_fname;
            // addr2line is given offsets within the module: address 0x7f0000001234 in a module
            // loaded at 0x7f0000000000 becomes 0x1234.
            offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
        }
        // Must come before byModule[module] below, which creates the entry and would hide that the
        // module is new.
        if (!byModule.count(module)) order.push_back(module);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%zx", static_cast<size_t>(offset));
        byModule[module].push_back(hex);
    }
    std::string out;
    for (const auto& module : order) {
        std::vector<std::string> args = {"addr2line", "-f", "-C", "-p", "-e", module};
        for (const auto& a : byModule[module]) args.push_back(a);
        // argv points into the strings of args, so args must not change after this.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipefd[2];
        if (pipe(pipefd) != 0) return out;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipefd[0]);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end has to go before reading, or read would never report the end.
        close(pipefd[1]);
        if (rc == 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
                out.append(buf, static_cast<size_t>(n));
            // Waiting comes after the pipe is drained, as a child blocked on a full pipe would
            // never exit.
            int status = 0;
            waitpid(pid, &status, 0);
        } else {
            // No symbol tool: keep the raw addresses.
            for (const auto& a : byModule[module]) out += module + " " + a + "\n";
        }
        close(pipefd[0]);
    }
    return out;
}

std::vector<std::string> splitAtTwoSpaces(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t next = s.find("  ", pos);
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    return out;
}

}  // namespace

QXTracedError::QXTracedError(const std::string& what) : std::runtime_error(what) {
    void* frames[kMaxFrames];
    // Keeps the innermost frames when the stack is deeper than kMaxFrames.
    int n = backtrace(frames, kMaxFrames);
    // Frame 0 is this constructor.
    for (int i = 1; i < n; ++i) frames_.push_back(frames[i]);
}

std::vector<std::string> QXTracedError::callStackSymbols() const {
    std::vector<std::string> out;
    if (frames_.empty()) return out;
    char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
    if (!symbols) return out;
    for (size_t i = 0; i < frames_.size(); ++i) out.emplace_back(symbols[i]);
    // backtrace_symbols returns one allocated block that holds the strings too, so they are copied
    // first and freed together.
    std::free(symbols);
    return out;
}

namespace QXException {

void logStackTrace(const QXStackTraceCarrier& carrier) {
    auto symbols = carrier.callStackSymbols();
    if (!symbols.empty()) {
        platform::systemLog("stack trace (10.6):");
        for (const auto& s : symbols) platform::systemLogf("stack: %s", s.c_str());
        return;
    }
    std::vector<std::string> addresses;
    if (auto raw = carrier.callStackReturnAddresses(); !raw.empty()) {
        for (void* a : raw) addresses.push_back(platform::format("%p", a));
    } else if (auto text = carrier.stackTraceString(); !text.empty()) {
        addresses = splitAtTwoSpaces(text);
    }
    if (addresses.empty()) {
        platform::systemLog("No stack trace available.");
        return;
    }
    // One entry, a frame a line; each line escaped like any logged value.
    std::vector<std::string> lines;
    const std::string text = symbolise(addresses);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps past the newline, so one ending the text adds no empty last line.
        start = end + 1;
    }
    platform::systemLogLines("stack trace:", lines);
}

void logStackTrace(const std::exception& exception) {
    // A cross-cast: QXStackTraceCarrier is not derived from std::exception, so only the object's
    // run-time type can show whether it is one.
    if (const auto* carrier = dynamic_cast<const QXStackTraceCarrier*>(&exception)) {
        logStackTrace(*carrier);
        return;
    }
    platform::systemLog("No stack trace available.");
}

}  // namespace QXException
