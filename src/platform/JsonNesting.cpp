/*
 * Measures JSON text in one pass without parsing it: a shared scanner steps over strings and hands
 * the remaining bytes to a counting callback, which ends the scan once its limit is passed.
 */
#include "platform/JsonNesting.h"

namespace platform {

namespace {

// Calls `stop` with each byte of `text` outside strings, until it returns
// true; true then.
template <typename Stop>
bool scanOutsideStrings(std::string_view text, Stop stop) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped byte, so the quote in \" does not end the string; a
                // backslash at the end just ends the loop.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (stop(c)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool jsonNestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    return scanOutsideStrings(text, [&](char c) {
        if (c == '[' || c == '{') return ++depth > limit;
        if (c == ']' || c == '}') --depth;
        return false;
    });
}

size_t jsonValuesUpTo(std::string_view text, size_t limit) {
    size_t values = 1;
    // With a limit of 0 the first value is already too many, so 1 is returned unscanned.
    if (values > limit) return values;
    scanOutsideStrings(
        text, [&](char c) { return (c == '[' || c == ',' || c == ':') && ++values > limit; });
    return values;
}

bool jsonMakesMoreValuesThan(std::string_view text, size_t limit) {
    return jsonValuesUpTo(text, limit) > limit;
}

}  // namespace platform
