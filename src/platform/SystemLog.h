// The system log: one entry per call, written to standard error as one
// line with a "date process[pid]: " prefix and flushed. Always written
// (errors and notices of the application); levelled diagnostics go through
// QXLogger.
//
// Logged values come from outside (file names, a peer's library name, a
// release feed's text), so a value never writes a line break or a terminal
// control of its own: every logged value has its control characters
// escaped here (escapeLogText). The line breaks of the program's own text
// (a format of several lines) are folded: each run of them becomes " | ",
// so every line of the log has its time stamp and holds one entry. Any
// thread.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry; the whole message counts as a value and is escaped.
void systemLog(const std::string& message);

// printf-style: the format's own text stands as written (its line breaks
// folded as said above); the text of every %s and %c is escaped.
void systemLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void systemLogv(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// One entry of several parts: `head`, then each of `lines`, each escaped
// and joined by " | ".
void systemLogLines(std::string_view head, const std::vector<std::string>& lines);

// The text with every C0 control character, DEL, C1 control (U+0080 to
// U+009F), line or paragraph separator (U+2028, U+2029) and byte that is
// not well-formed UTF-8 written as an escape: "\n", "\r", "\t", "\x1b",
// "\u0085", ... Other text, UTF-8 letters included, stays as it is.
std::string escapeLogText(std::string_view text);

// Formats printf-style into a string.
std::string formatv(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture entries here instead of standard error; nullptr restores.
void setSystemLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace platform
