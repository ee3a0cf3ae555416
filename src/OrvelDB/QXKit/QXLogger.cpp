/*
 * Decides whether a log line is wanted and hands the wanted ones to the system log. The level
 * functions share one cached number, filled at the first test from the preferences or the
 * environment, so a later change there goes unseen until the cache is reset. Method logging takes
 * a separate path: it searches a preference list at each call and ignores the level.
 */
#include "OrvelDB/QXKit/QXLogger.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/Preferences.h"
#include "platform/SystemLog.h"

namespace {

std::atomic<long> gLevel{-1};
std::atomic<bool> gIsApplication{true};

long readLevel() {
    if (gIsApplication) {
        return static_cast<long>(platform::Preferences::standard().integerForKey("logLevel"));
    }
    const char* text = std::getenv("logLevel");
    if (!text) return 0;
    long v = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    // Digits are taken up to the first other character, so "3x" gives 3, while "", "x" or a number
    // too large for long gives 0, which means silence.
    if (ec != std::errc() || ptr == text) return 0;
    return v;
}

void writeLine(const char* format, va_list args) {
    platform::systemLogv(format, args);
    std::fflush(stderr);
}

// `text` as literal text of a printf format.
std::string formatText(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

bool ShouldLog(long level) {
    long cached = gLevel.load(std::memory_order_relaxed);
    if (cached == -1) {
        // Two first tests racing both read the preference; they store the
        // same value.
        cached = readLevel();
        gLevel.store(cached, std::memory_order_relaxed);
    }
    return cached != 0 && cached >= level;
}

void QXSetLogLevel(long level) { gLevel.store(level, std::memory_order_relaxed); }

void setIsNSApplication(bool flag) { gIsApplication = flag; }

void QXLoggerResetForTesting() {
    gLevel.store(-1);
    gIsApplication = true;
}

// A macro because va_start must run in the variadic function itself and name its last fixed
// parameter, `format`; the return leaves that function before the arguments are touched.
#define WN_LOG_AT(LEVEL)               \
    do {                               \
        if (!ShouldLog(LEVEL)) return; \
        va_list args;                  \
        va_start(args, format);        \
        writeLine(format, args);       \
        va_end(args);                  \
    } while (0)

void QXLogWithLevel(long level, const char* format, ...) { WN_LOG_AT(level); }
void QXLog(const char* format, ...) { WN_LOG_AT(1); }
void QXLogError(const char* format, ...) { WN_LOG_AT(2); }
void QXLogCoreData(const char* format, ...) { WN_LOG_AT(3); }
void QXLogDebug(const char* format, ...) { WN_LOG_AT(4); }

#undef WN_LOG_AT

bool ShouldLogMethod(const std::string& className, const std::string& method) {
    auto methods = platform::Preferences::standard().stringArrayForKey("QXLogMethods");
    std::string wanted = "[" + className + " " + method + "]";
    return std::find(methods.begin(), methods.end(), wanted) != methods.end();
}

void QXLogMethodLong(const std::string& className, const std::string& method, const char* format,
                     ...) {
    if (!ShouldLogMethod(className, method)) return;
    // The names become part of the format, so a percent sign in them is doubled: "50%" goes in as
    // "50%%" and prints as "50%". Otherwise it would consume arguments meant for `format`.
    const std::string prefixed = "[" + formatText(platform::escapeLogText(className)) + " " +
                                 formatText(platform::escapeLogText(method)) + "] " + format;
    va_list args;
    va_start(args, format);
    writeLine(prefixed.c_str(), args);
    va_end(args);
}
