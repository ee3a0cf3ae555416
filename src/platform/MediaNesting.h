// Bounded checks of how deep the structures of a music file nest, made
// before the file is handed to the tag library, which walks nested MPEG-4
// atoms and nested ID3v2 chapter frames (CHAP, CTOC) recursively: a crafted
// file nesting them thousands deep would overflow its stack.
//
// Both checks walk iteratively, read only the bytes the file has, and
// follow the structures the way the tag library does (a container's
// children run to the end the container claims, even past its parent).
// They never throw; any thread may call them with its own descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class MediaNesting {
  public:
    // Deepest nesting a file may have. Real files nest MPEG-4 atoms about
    // eight deep (moov/trak/mdia/minf/stbl/stsd/...) and chapter frames two
    // deep (a table of contents holding chapters); the tag library's frames
    // are a few hundred bytes of stack, so 32 levels are far from harm.
    static constexpr int kMaxDepth = 32;
    // Atoms or frames visited at most; a file with more is not checked
    // (and so not read), which bounds the time a check takes.
    static constexpr size_t kMaxVisited = 1000000;
    // Largest ID3v2 tag checked; a larger tag is refused.
    static constexpr size_t kMaxTagBytes = 64u << 20;

    enum class Result { Within, TooDeep, Unchecked };

    // The atoms of the MPEG-4 file open on `fd`, `fileSize` bytes long.
    // `head`: the file's first bytes when the caller has them already;
    // bytes within them are not read again.
    static Result mp4Atoms(int fd, off_t fileSize, std::string_view head = {});
    // The ID3v2 tag whose header starts at `offset` of the file on `fd`.
    // Within when there is no valid tag header there.
    static Result id3Tag(int fd, off_t offset, off_t fileSize, std::string_view head = {});
    // The same for a tag held in memory (header included).
    static Result id3Tag(std::string_view tag);

    // Reads exactly `len` bytes at `offset`; false when the file has fewer
    // or cannot be read.
    static bool readAt(int fd, off_t offset, void* buf, size_t len);
    // The same, copied from `head` (the file's first bytes) when they hold
    // all `len` bytes.
    static bool readAt(int fd, std::string_view head, off_t offset, void* buf, size_t len);
};

}  // namespace platform
