// The structure of a binary property list ("bplist00"), checked before a
// reader builds anything of it.
//
// libplist copies a shared object at every reference to it and recurses
// once per nesting level, so a few hundred hostile bytes can make it build
// billions of nodes, and deep nesting overflows the stack before any cap
// applied to its result is reached. This check reads only the bytes: no
// recursion, no allocation beyond two words per object.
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
};

// Empty when the bytes are a binary property list whose trailer, object
// count, offset table, object lengths and references all lie in range,
// whose dictionary keys are strings, whose strings hold no NUL character
// (libplist aborts on one), that has no cycle, no nesting deeper
// than `maxDepth` and whose full expansion stays within its budget;
// otherwise why it is refused.
std::string binaryPlistRefusal(std::string_view bytes, const BinaryPlistLimits& limits = {});

}  // namespace platform
