/*
 * Builds log entries in which values are escaped, and writes each as one line to standard error or
 * to a test sink. Escaping comes first, while a value can still be told from the program's own
 * text; folding comes later in writeEntry, so the line breaks it finds are the program's.
 * systemLogv therefore goes through formatLogEntryv, which walks the format itself, and not
 * through the plain formatv. The sink is the shared state, guarded by gSinkMutex.
 */
#include "platform/SystemLog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>

#include "platform/UTF8.h"

namespace platform {

namespace {
std::mutex gSinkMutex;
// A local static is built on first use, so logging also works while other globals are still being
// initialised. Callers hold gSinkMutex for as long as they use the reference.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

std::string processName() {
    char buf[256] = {};
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "wavenest";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes from 0x80 up are flagged only for a closer look: escapeLogText decodes them and may still
// keep them as they are.
bool needsEscape(unsigned char c) { return c < 0x20 || c >= 0x7f; }

// One conversion of a printf format with its value.
template <typename T>
std::string formatOne(const std::string& spec, T value) {
    // The first call only measures, the second writes. An encoding error (negative) and an empty
    // result both give an empty string. `spec` must hold exactly one conversion that matches T.
    int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, spec.c_str(), value);
    return out;
}

// `text` escaped, padded with blanks to `width` (on the right when
// `leftAlign`).
void appendValue(std::string& out, std::string_view text, long width, bool leftAlign) {
    std::string escaped = escapeLogText(text);
    // Padding is counted in bytes after escaping: an "a" and a line break become three characters,
    // so a width of 6 adds three blanks.
    const size_t pad = width > 0 && static_cast<size_t>(width) > escaped.size()
                           ? static_cast<size_t>(width) - escaped.size()
                           : 0;
    if (!leftAlign) out.append(pad, ' ');
    out += escaped;
    if (leftAlign) out.append(pad, ' ');
}

// The decimal number at `p` (0 when none), moving `p` past it.
long digits(const char*& p) {
    // The value sticks at 1073741824 however many digits follow, so a huge width in a format still
    // fits an int.
    long n = 0;
    while (*p >= '0' && *p <= '9') n = std::min(n * 10 + (*p++ - '0'), 1L << 30);
    return n;
}

// Writes one entry whose text is already safe.
void writeEntry(const std::string& message);

// What systemLogf writes for the format and its arguments: the format's
// text as written, every %s and %c escaped.
std::string formatLogEntryv(const char* format, va_list args);

}  // namespace

std::string escapeLogText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i]))) ++i;
    // Plain printable ASCII, the common case, leaves here without the byte by byte pass.
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 16);
    char hex[8];
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x80) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex, ++i;
        } else if (size_t length = UTF8::sequenceLength(text, i); length == 0) {
            // A byte that starts no valid sequence is escaped alone, and reading resumes at the
            // very next byte, so valid text after it is kept.
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex, ++i;
        } else {
            size_t next = i;
            const char32_t point = UTF8::decodeNext(text, next);
            if (point <= 0x9f || point == 0x2028 || point == 0x2029) {
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(point));
                out += hex;
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        }
    }
    return out;
}

namespace {

// Splits the format into literal text and single conversions, and hands each numeric one to
// snprintf with a rebuilt spec. Arguments must be taken in order and with their promoted types,
// since one wrong va_arg would shift all that follow. Working on a copy leaves the caller's list
// where it was.
std::string formatLogEntryv(const char* format, va_list arguments) {
    std::string out;
    va_list args;
    va_copy(args, arguments);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // One conversion, rebuilt with any "*" replaced by its number.
        std::string spec = "%";
        while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
        bool leftAlign = spec.find('-') != std::string::npos;
        long width = 0;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
            spec += std::to_string(width);
            // A negative "*" width means left alignment: -5 for "%*d" gives the spec "%-5d", and
            // for %s a width of 5 with the blanks on the right.
            if (width < 0) leftAlign = true, width = -width;
        } else {
            width = digits(p);
            if (width > 0) spec += std::to_string(width);
        }
        // -1 stands for no precision. A "." without digits gives 0, so "%.s" prints nothing.
        long precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = digits(p);
            }
            // A negative precision counts as none.
            if (precision >= 0) spec += "." + std::to_string(precision);
        }
        std::string length;
        while (*p && std::strchr("hljztLq", *p)) length += *p++;
        const char conversion = *p;
        // The format ended inside a conversion, which is dropped: "100%" yields "100".
        if (!conversion) break;
        ++p;
        spec += length;
        spec += conversion;
        switch (conversion) {
            case 'd':
            case 'i':
                if (length == "l") {
                    out += formatOne(spec, va_arg(args, long));
                } else if (length == "ll" || length == "q") {
                    out += formatOne(spec, va_arg(args, long long));
                } else if (length == "j") {
                    out += formatOne(spec, va_arg(args, intmax_t));
                } else if (length == "z" || length == "t") {
                    out += formatOne(spec, va_arg(args, ptrdiff_t));
                } else {
                    // h and hh arrive here too, because such arguments are promoted to int. The
                    // spec keeps the length, so snprintf narrows the value: 300 with "%hhd" prints
                    // 44.
                    out += formatOne(spec, va_arg(args, int));
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == "l") {
                    out += formatOne(spec, va_arg(args, unsigned long));
                } else if (length == "ll" || length == "q") {
                    out += formatOne(spec, va_arg(args, unsigned long long));
                } else if (length == "j") {
                    out += formatOne(spec, va_arg(args, uintmax_t));
                } else if (length == "z" || length == "t") {
                    out += formatOne(spec, va_arg(args, size_t));
                } else {
                    out += formatOne(spec, va_arg(args, unsigned));
                }
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") {
                    out += formatOne(spec, va_arg(args, long double));
                } else {
                    out += formatOne(spec, va_arg(args, double));
                }
                break;
            case 'p':
                out += formatOne(spec, va_arg(args, void*));
                break;
            case 'c':
                if (length == "l") {
                    appendValue(out, formatOne("%lc", va_arg(args, wint_t)), width, leftAlign);
                } else {
                    const char c = static_cast<char>(va_arg(args, int));
                    // The view has an explicit length of one, so even a zero byte is logged, as
                    // "\x00".
                    appendValue(out, std::string_view(&c, 1), width, leftAlign);
                }
                break;
            case 's':
                if (length == "l") {
                    const wchar_t* wide = va_arg(args, const wchar_t*);
                    appendValue(out, wide ? formatOne("%ls", wide) : "(null)", width, leftAlign);
                } else if (const char* text = va_arg(args, const char*); !text) {
                    appendValue(out, "(null)", width, leftAlign);
                } else {
                    // The precision bounds what is read (text need not end in a
                    // zero byte then), before escaping.
                    const size_t n = precision >= 0
                                         ? ::strnlen(text, static_cast<size_t>(precision))
                                         : std::strlen(text);
                    appendValue(out, std::string_view(text, n), width, leftAlign);
                }
                break;
            // The pointer is still taken from the list, so that the arguments after it stay in
            // step.
            case 'n':
                (void)va_arg(args, void*);  // writes nothing back
                break;
            default:  // not a conversion: kept as written
                out += spec;
                break;
        }
    }
    va_end(args);
    return out;
}

}  // namespace

// Measuring uses up an argument list, hence the copy for the first pass. The second pass consumes
// `args` itself, so the caller must not read from it again, only end it.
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

namespace {

// The entry as one line: every run of line breaks of the program's own
// text (a message of several lines) becomes " | ", and breaks at either end
// are dropped, so each line of the log starts with its time stamp and
// holds one entry.
std::string foldedIntoOneLine(const std::string& message) {
    if (message.find_first_of("\r\n") == std::string::npos) return message;
    std::string out;
    out.reserve(message.size() + 16);
    bool broken = false;
    for (char c : message) {
        if (c == '\n' || c == '\r') {
            // A break only counts once there is text before it, and the separator waits for the
            // next character. So "\na\r\n\nb\n" becomes "a | b".
            broken = !out.empty();
            continue;
        }
        if (broken) out += " | ";
        broken = false;
        out += c;
    }
    return out;
}

void writeEntry(const std::string& text) {
    const std::string message = foldedIntoOneLine(text);
    {
        std::lock_guard lock(gSinkMutex);
        if (sink()) {
            // The sink runs with gSinkMutex held and receives the text without time stamp or
            // prefix. It must not log or replace the sink itself, as the mutex is not recursive.
            sink()(message);
            return;
        }
    }
    static const std::string name = processName();
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part within the second; %03d below pads it, so 7 ms prints as ".007".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = format("%s.%03d %s[%d] ", stamp, static_cast<int>(ms.count()), name.c_str(),
                              static_cast<int>(getpid()));
    line += message;
    line += '\n';
    // The whole line goes out in one call, and stdio locks the stream for each call, so entries
    // from several threads do not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void systemLog(const std::string& message) { writeEntry(escapeLogText(message)); }

void systemLogf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    systemLogv(fmt, args);
    va_end(args);
}

void systemLogv(const char* fmt, va_list args) { writeEntry(formatLogEntryv(fmt, args)); }

// The breaks added between the parts are what writeEntry folds into " | ". An empty line merely
// lengthens a run of breaks, so it leaves no trace in the entry.
void systemLogLines(std::string_view head, const std::vector<std::string>& lines) {
    std::string entry = escapeLogText(head);
    entry += '\n';
    for (const auto& line : lines) {
        entry += escapeLogText(line);
        entry += '\n';
    }
    writeEntry(entry);
}

void setSystemLogSinkForTesting(std::function<void(const std::string&)> s) {
    std::lock_guard lock(gSinkMutex);
    sink() = std::move(s);
}

}  // namespace platform
