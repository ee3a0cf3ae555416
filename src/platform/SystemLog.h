// The system log: one entry per call, written to standard error with a
// "date process[pid]: " prefix and flushed. Always written (errors and
// notices of the application); levelled diagnostics go through QXLogger.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace platform {

void systemLog(const std::string& message);

// printf-style.
void systemLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats printf-style into a string.
std::string formatv(const char* format, va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture entries here instead of standard error; nullptr restores.
void setSystemLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace platform
