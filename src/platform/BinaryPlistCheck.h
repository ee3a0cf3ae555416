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

    // Objects a full expansion may make in all, its top included (of an
    // XML list: elements). libplist takes microseconds an object, so a
    // device's reply read on the main queue is held to a few thousand.
    uint64_t maxObjects = UINT64_MAX;
    // Bytes the reading may hold at once: libplist's tree (each object at
    // kTreeObjectBytes, with its text) and the JSON value made of it (each
    // value, container entry and string at its size in memory). A binary
    // list is refused before libplist builds anything when its expansion
    // would pass this; the conversion counts what it builds and stops at it.
    // The default suits input of up to 1 MiB.
    uint64_t maxBuiltBytes = uint64_t(kBuiltFactor) << 20;

    // How many times its input a list may grow in text.
    static constexpr unsigned kExpansionFactor = 16;
    // How many times its input a list may grow in memory, tree and value:
    // a binary list of one-byte references (about a hundred bytes an object
    // in libplist's tree) may reach it; a music-library file stays far below.
    static constexpr unsigned kBuiltFactor = 64;
    // libplist 2.2's tree, measured: a node and its data, without text.
    static constexpr unsigned kTreeObjectBytes = 96;
    // Limits for input of at most `maxInputBytes` (a reply or file cap, or
    // the size of the file read): the text budget is that times
    // kExpansionFactor, the memory budget that times kBuiltFactor.
    static BinaryPlistLimits forInputCap(uint64_t maxInputBytes) {
        BinaryPlistLimits limits;
        limits.maxExpandedBytes = maxInputBytes * kExpansionFactor;
        limits.maxBuiltBytes = maxInputBytes * kBuiltFactor;
        return limits;
    }
};

// Empty when the bytes are a binary property list whose trailer, object
// count, offset table, object lengths and references all lie in range,
// whose dictionary keys are strings, whose strings hold no NUL character
// (libplist aborts on one), that has no cycle, no nesting deeper
// than `maxDepth` and whose full expansion stays within its budgets of
// objects, text and memory; otherwise why it is refused.
std::string binaryPlistRefusal(std::string_view bytes, const BinaryPlistLimits& limits = {});

}  // namespace platform
