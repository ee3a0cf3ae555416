// The structure of a binary property list ("bplist00"), checked before a
// reader builds anything of it.
//
// libplist copies a shared object at every reference to it and recurses
// once per nesting level, so a few hundred hostile bytes can make it build
// billions of nodes, one shared string referred to many times becomes
// gigabytes of copies, and deep nesting overflows the stack before any cap
// applied to its result is reached. This check reads only the bytes: no
// recursion, no allocation beyond three words per object.
//
// Threads: any. Pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct BinaryPlistLimits {
    // Containers inside containers: the top object is at depth 0.
    size_t maxDepth = 64;
    // Objects a full expansion (every reference copied) may make beyond
    // the number of references the file holds. A list that shares no
    // container expands to exactly one object per reference plus its top.
    uint64_t extraExpandedObjects = 1u << 16;
    // Bytes of text a full expansion may make: every string, key and data
    // object counted at each place it is reached, as the text it becomes
    // (UTF-16 as up to 3 bytes of UTF-8 a unit, data as its Base64 text).
    // The default suits input of up to 1 MiB.
    uint64_t maxExpandedBytes = uint64_t(kExpansionFactor) << 20;

    // How many times its input a list may grow in text.
    static constexpr unsigned kExpansionFactor = 16;
    // Limits for input of at most `maxInputBytes` (a reply or file cap):
    // the text budget is that cap times kExpansionFactor.
    static BinaryPlistLimits forInputCap(uint64_t maxInputBytes) {
        BinaryPlistLimits limits;
        limits.maxExpandedBytes = maxInputBytes * kExpansionFactor;
        return limits;
    }
};

// Empty when the bytes are a binary property list whose trailer, object
// count, offset table, object lengths and references all lie in range,
// whose dictionary keys are strings, whose strings hold no NUL character
// (libplist aborts on one), that has no cycle, no nesting deeper
// than `maxDepth` and whose full expansion stays within its budgets of
// objects and bytes; otherwise why it is refused.
std::string binaryPlistRefusal(std::string_view bytes, const BinaryPlistLimits& limits = {});

}  // namespace platform
