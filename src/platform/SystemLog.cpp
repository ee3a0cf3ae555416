#include "platform/SystemLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace platform {

namespace {
std::mutex gSinkMutex;
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

std::string processName() {
    char buf[256] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "wavenest";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::string formatv(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = formatv(fmt, args);
    va_end(args);
    return s;
}

void systemLog(const std::string& message) {
    {
        std::lock_guard lock(gSinkMutex);
        if (sink()) {
            sink()(message);
            return;
        }
    }
    static const std::string name = processName();
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = format("%s.%03d %s[%d] ", stamp, static_cast<int>(ms.count()), name.c_str(),
                              static_cast<int>(getpid()));
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void systemLogf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = formatv(fmt, args);
    va_end(args);
    systemLog(s);
}

void setSystemLogSinkForTesting(std::function<void(const std::string&)> s) {
    std::lock_guard lock(gSinkMutex);
    sink() = std::move(s);
}

}  // namespace platform
