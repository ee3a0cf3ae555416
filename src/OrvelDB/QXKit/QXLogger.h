// The levelled logger. A line of level N is written only when the level in
// force (the integer preference "logLevel", read once) is non-zero and at
// least N. With the preference absent the program is silent. Nothing is
// formatted for a suppressed line. Callable from any thread.
#pragma once

#include <cstdarg>
#include <string>

// printf-style formats; no trailing line break.
void QXLogWithLevel(long level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void QXLog(const char* format, ...) __attribute__((format(printf, 1, 2)));          // level 1
void QXLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));     // level 2
void QXLogCoreData(const char* format, ...) __attribute__((format(printf, 1, 2)));  // level 3
void QXLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));     // level 4

// True when the level in force is non-zero and >= level. The first call
// reads the level (from the preferences, or from the environment variable
// "logLevel" when the application flag is off); a stored -1 means "not read
// yet", so -1 is read again at the next test.
bool ShouldLog(long level);

// Overwrites the cached level; later tests read no preference.
void QXSetLogLevel(long level);

// Where the level comes from; only matters while the level is unread.
void setIsNSApplication(bool flag);

// Method logging: written when the array preference "QXLogMethods" holds
// "[<className> <method>]" (read at every test).
bool ShouldLogMethod(const std::string& className, const std::string& method);
void QXLogMethodLong(const std::string& className, const std::string& method, const char* format,
                     ...) __attribute__((format(printf, 3, 4)));

// Tests: forget the cached level so the next test reads it again.
void QXLoggerResetForTesting();
