/*
 * Walks the containers of a music file with an explicit stack instead of recursion, to tell
 * whether their nesting stays within a fixed depth. The atom walk fetches headers one by one; the
 * tag walk loads the tag first and passes it to the in-memory overload. In both, the back of
 * `levels` is the range being read, and its position moves past an item before a child range is
 * pushed, so popping the child resumes at the next sibling. An unusable size ends just its level,
 * while too much depth or too many items ends the check.
 */
#include "platform/MediaNesting.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace {

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- MPEG-4 -------------------------------------------------------------

// The atom types whose payload the tag library reads as child atoms, and
// how many bytes it skips first.
bool isContainer(const unsigned char* type, int& skip) {
    static const char* const kContainers[] = {"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                              "minf", "moof", "traf", "trak", "stsd"};
    for (const char* c : kContainers) {
        if (std::memcmp(type, c, 4) == 0) {
            skip = std::memcmp(c, "meta", 4) == 0 ? 4 : std::memcmp(c, "stsd", 4) == 0 ? 8 : 0;
            return true;
        }
    }
    return false;
}

// ---- ID3v2 --------------------------------------------------------------

std::string undoUnsynchronisation(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        // Drops one zero after each FF: FF 00 00 becomes FF 00, since the skipped zero is not
        // looked at again.
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && i + 1 < bytes.size() &&
            bytes[i + 1] == 0)
            ++i;
    }
    return out;
}

// A 28-bit synchsafe size; four bytes with a high bit set are read as a
// plain 32-bit number, as writers that get it wrong meant.
uint32_t frameSize(const unsigned char* p, int version) {
    // Synchsafe bytes carry seven bits each: 00 00 02 01 is 2 * 128 + 1 = 257 in version 4, but
    // 513 as the plain number of version 3.
    if (version < 4 || ((p[0] | p[1] | p[2] | p[3]) & 0x80)) return be32(p);
    return (uint32_t(p[0]) << 21) | (uint32_t(p[1]) << 14) | (uint32_t(p[2]) << 7) | p[3];
}

// Skips a zero-terminated string at `pos`; false when it has no end.
bool skipString(std::string_view s, size_t& pos) {
    size_t end = s.find('\0', pos);
    // `pos` stays put on failure; on success it may equal the size, so callers check it before
    // reading on.
    if (end == std::string_view::npos) return false;
    pos = end + 1;
    return true;
}

}  // namespace

bool MediaNesting::readAt(int fd, off_t offset, void* buf, size_t len) {
    size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < len) {
        // One call may return fewer bytes than asked, so the loop continues from `done`; 0 means
        // the file ended. On false the buffer may be partly filled.
        ssize_t r = pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool MediaNesting::readAt(int fd, std::string_view head, off_t offset, void* buf, size_t len) {
    // The offset is compared first so that the subtraction cannot wrap. A range straddling the end
    // of `head` comes wholly from the file: with 100 bytes held, 8 bytes at 96 are not copied.
    if (offset >= 0 && static_cast<size_t>(offset) <= head.size() &&
        len <= head.size() - static_cast<size_t>(offset)) {
        std::memcpy(buf, head.data() + offset, len);
        return true;
    }
    return readAt(fd, offset, buf, len);
}

MediaNesting::Result MediaNesting::mp4Atoms(int fd, off_t fileSize, std::string_view head) {
    struct Level {
        uint64_t pos;
        uint64_t end;
    };
    const auto size = static_cast<uint64_t>(std::max<off_t>(fileSize, 0));
    std::vector<Level> levels{{0, size}};
    size_t visited = 0;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.pos + 8 > level.end) {
            levels.pop_back();
            continue;
        }
        if (++visited > kMaxVisited) return Result::Unchecked;
        unsigned char header[16];
        if (!readAt(fd, head, static_cast<off_t>(level.pos), header, 8)) {
            levels.pop_back();
            continue;
        }
        uint64_t length = be32(header);
        uint64_t headerLength = 8;
        if (length == 0) {
            length = size - level.pos;  // to the end of the file
        } else if (length == 1) {
            // The 64-bit length is checked against the file, not the level's end, because an atom
            // may run past its parent.
            if (level.pos + 16 > size ||
                !readAt(fd, head, static_cast<off_t>(level.pos + 8), header + 8, 8)) {
                levels.pop_back();
                continue;
            }
            length = (uint64_t(be32(header + 8)) << 32) | be32(header + 12);
            headerLength = 16;
        }
        // Lengths 2 to 7, or a 64-bit length under 16, cannot cover their own header; going on
        // with one could leave the walk standing still or inside a header.
        if (length < headerLength) {  // the walk of this level ends here
            levels.pop_back();
            continue;
        }
        uint64_t start = level.pos;
        // The atom's own claim bounds its children, cut to the file.
        uint64_t end = length > size - start ? size : start + length;
        // Must come before the pushes below: they may reallocate `levels` and leave `level`
        // dangling. An atom at 100 of length 50 makes this level resume at 150.
        level.pos = end;
        int skip = 0;
        if (isContainer(header + 4, skip)) {
            // The file itself is the first level, so 32 open containers make 33 entries and the
            // next container is refused.
            if (static_cast<int>(levels.size()) > kMaxDepth) return Result::TooDeep;
            levels.push_back({start + headerLength + static_cast<uint64_t>(skip), end});
            // A "meta" atom without the four bytes of version and flags
            // (the QuickTime form) has its children right after the header;
            // walk that reading too.
            if (std::memcmp(header + 4, "meta", 4) == 0) {
                unsigned char next[8];
                if (start + headerLength + 8 <= end &&
                    readAt(fd, head, static_cast<off_t>(start + headerLength), next, 8)) {
                    for (const char* name : {"hdlr", "ilst", "mhdr", "ctry", "lang"}) {
                        if (std::memcmp(next + 4, name, 4) == 0) {
                            // Pushed last, so this reading is walked first; the other one stays
                            // beneath it and counts towards the depth meanwhile.
                            levels.push_back({start + headerLength, end});
                            break;
                        }
                    }
                }
            }
        }
    }
    return Result::Within;
}

MediaNesting::Result MediaNesting::id3Tag(int fd, off_t offset, off_t fileSize,
                                          std::string_view head) {
    unsigned char header[10];
    if (offset < 0 || offset + 10 > fileSize || !readAt(fd, head, offset, header, 10))
        return Result::Within;
    if (std::memcmp(header, "ID3", 3) != 0 ||
        ((header[6] | header[7] | header[8] | header[9]) & 0x80))
        return Result::Within;
    size_t bodySize = (size_t(header[6]) << 21) | (size_t(header[7]) << 14) |
                      (size_t(header[8]) << 7) | header[9];
    // Four seven-bit groups can claim almost 256 MiB, so the cap is applied before the buffer is
    // allocated.
    if (bodySize > kMaxTagBytes) return Result::Unchecked;
    // A cut-off tag is checked as far as it goes: one claiming 1000 bytes with 400 left is walked
    // over those 400.
    size_t available = static_cast<size_t>(std::min<off_t>(fileSize - offset - 10, bodySize));
    std::string tag(10 + available, '\0');
    std::memcpy(tag.data(), header, 10);
    if (available > 0 && !readAt(fd, head, offset + 10, tag.data() + 10, available))
        return Result::Within;
    return id3Tag(tag);
}

// The size in the tag header is not read here; the walk is bounded by the length of `tag`, so the
// caller must cut it to the tag.
MediaNesting::Result MediaNesting::id3Tag(std::string_view tag) {
    if (tag.size() < 10 || tag.substr(0, 3) != "ID3") return Result::Within;
    const auto* h = reinterpret_cast<const unsigned char*>(tag.data());
    int version = h[3];
    if (version < 3 || version > 4) return Result::Within;  // version 2 has no chapter frames
    bool tagUnsynchronised = h[5] & 0x80;
    std::string_view body = tag.substr(10);
    std::string decoded;
    // In version 3 this covers the frame headers too, so it is undone before any frame size is
    // read; version 4 is decoded frame by frame below.
    if (tagUnsynchronised && version == 3) {
        decoded = undoUnsynchronisation(body);
        body = decoded;
    }
    size_t start = 0;
    if (h[5] & 0x40) {  // extended header
        if (body.size() < 4) return Result::Within;
        const auto* e = reinterpret_cast<const unsigned char*>(body.data());
        // The version 3 size leaves out its own four bytes, the version 4 size includes them: a
        // stored 6 starts the frames at 10 in version 3.
        start = version == 3 ? 4 + size_t(be32(e)) : size_t(frameSize(e, 4));
    }

    struct Level {
        std::shared_ptr<const std::string> owned;  // the bytes when they had to be decoded
        std::string_view bytes;
        size_t pos;
    };
    std::vector<Level> levels;
    levels.push_back({nullptr, body, start});
    size_t visited = 0;
    while (!levels.empty()) {
        Level& level = levels.back();
        std::string_view bytes = level.bytes;
        size_t pos = level.pos;
        if (pos + 10 > bytes.size() || bytes[pos] == '\0') {  // the end, or padding
            levels.pop_back();
            continue;
        }
        if (++visited > kMaxVisited) return Result::Unchecked;
        const auto* f = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        size_t size = frameSize(f + 4, version);
        // The check above ensures ten bytes at `pos`, so the subtraction cannot wrap.
        if (size == 0 || size > bytes.size() - pos - 10) {
            levels.pop_back();
            continue;
        }
        // Moved on before the `continue`s below, so a skipped frame is not read again.
        level.pos = pos + 10 + size;
        bool chapter = std::memcmp(f, "CHAP", 4) == 0;
        if (!chapter && std::memcmp(f, "CTOC", 4) != 0) continue;

        std::string_view payload = bytes.substr(pos + 10, size);
        unsigned char flags = f[9];
        std::shared_ptr<const std::string> owned;
        if (version == 4) {
            if (flags & 0x0C) return Result::Unchecked;  // compressed or encrypted
            // One byte of group identity and four of data length precede the content, so flags
            // 0x41 skip five bytes.
            size_t skip = ((flags & 0x40) ? 1 : 0) + ((flags & 0x01) ? 4 : 0);
            if (skip > payload.size()) continue;
            payload.remove_prefix(skip);
            if (flags & 0x02) {
                // The decoded copy has to live as long as its level, since the child frames are
                // read from it.
                owned = std::make_shared<const std::string>(undoUnsynchronisation(payload));
                payload = *owned;
            }
        } else {
            if (flags & 0xC0) return Result::Unchecked;  // compressed or encrypted
            if (flags & 0x20) {
                if (payload.empty()) continue;
                payload.remove_prefix(1);
            }
        }
        size_t at = 0;
        if (!skipString(payload, at)) continue;  // element identifier
        if (chapter) {
            // May pass the end, which the check before the push catches. Identifier "c1" with its
            // zero takes 3 bytes, so embedded frames start at 19.
            at += 16;  // start and end times and offsets
        } else {
            if (at + 2 > payload.size()) continue;
            // A flags byte comes first, then the number of child identifiers, each
            // zero-terminated, to step over before the embedded frames.
            auto count = static_cast<unsigned char>(payload[at + 1]);
            at += 2;
            bool ok = true;
            for (unsigned i = 0; i < count && ok; ++i) ok = skipString(payload, at);
            if (!ok) continue;
        }
        if (at >= payload.size()) continue;
        // The tag body counts as the first level, so a table of contents holding a chapter with
        // frames of its own reaches three.
        if (static_cast<int>(levels.size()) > kMaxDepth) return Result::TooDeep;
        // The views point into the caller's tag, `decoded` or a shared
        // string, none of which moves while the vector grows.
        levels.push_back({std::move(owned), payload, at});
    }
    return Result::Within;
}

}  // namespace platform
