#include "platform/AudioFileType.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/MediaNesting.h"

namespace platform {

namespace {

struct FrameHeader {
    int version;  // 1, 2 or 25 (MPEG 2.5)
    int layer;    // 1..3
    int sampleRate;
    int channels;  // 1 (mono) or 2
    size_t length;
};

// Decodes an MPEG audio frame header; false for anything invalid.
bool parseFrameHeader(const unsigned char* h, FrameHeader& out) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    int versionBits = (h[1] >> 3) & 3;
    int layerBits = (h[1] >> 1) & 3;
    int bitrateIndex = (h[2] >> 4) & 15;
    int rateIndex = (h[2] >> 2) & 3;
    int padding = (h[2] >> 1) & 1;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return false;
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    out.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    out.layer = 4 - layerBits;
    out.sampleRate = kRates[rateIndex] / (out.version == 1 ? 1 : out.version == 2 ? 2 : 4);
    long bitrate = kBitrates[out.version == 1 ? 0 : 1][out.layer - 1][bitrateIndex] * 1000L;
    if (out.layer == 1) {
        out.length = static_cast<size_t>((12 * bitrate / out.sampleRate + padding) * 4);
    } else {
        long factor = (out.layer == 3 && out.version != 1) ? 72 : 144;
        out.length = static_cast<size_t>(factor * bitrate / out.sampleRate + padding);
    }
    out.channels = (h[3] >> 6) == 3 ? 1 : 2;
    return out.length >= 4;
}

// Frames that continue a stream: what the decoder's type detection
// compares from one frame header to the next.
bool sameStream(const FrameHeader& a, const FrameHeader& b) {
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate &&
           a.channels == b.channels;
}

// Consecutive frame headers that make MPEG audio, as the player's type
// detection counts them: kChainFrames in a row, or at least two whose
// chain ends the file or meets the tag at its end (an ID3v1 tag in its
// last 128 bytes, an APE tag). Fewer, or a chain broken by other data (a
// FLAC stream after two frames), is not played, so not taken either.
constexpr int kChainFrames = 5;

template <typename BytesAt>
bool chainHolds(const FrameHeader& first, off_t at, off_t fileSize, BytesAt&& bytesAt) {
    FrameHeader frame = first;
    for (int frames = 1;; ++frames) {
        const off_t next = at + static_cast<off_t>(frame.length);
        if (next == fileSize) return frames >= 2;
        const unsigned char* h = bytesAt(next, 4);
        if (!h) return false;
        FrameHeader following;
        if (parseFrameHeader(h, following) && sameStream(following, first)) {
            if (frames + 1 == kChainFrames) return true;
            frame = following;
            at = next;
            continue;
        }
        if (frames < 2) return false;
        if (std::memcmp(h, "TAG", 3) == 0) return next == fileSize - 128;
        const unsigned char* ape = bytesAt(next, 8);
        return ape && std::memcmp(ape, "APETAGEX", 8) == 0;
    }
}

}  // namespace

AudioFileType::Kind AudioFileType::ofBytes(std::string_view bytes) {
    // Every byte is in the head: the descriptor is never read.
    return ofFile(-1, static_cast<off_t>(bytes.size()), bytes);
}

AudioFileType::Kind AudioFileType::ofFile(int fd, off_t fileSize, std::string_view fileHead) {
    // The head covers the start of the file, and with a small ID3v2 tag
    // the first frames too; other bytes are read only when needed.
    const auto* head = reinterpret_cast<const unsigned char*>(fileHead.data());
    size_t headLen =
        std::min<size_t>(fileHead.size(), static_cast<size_t>(std::max<off_t>(fileSize, 0)));
    if (headLen < 12) return Kind::None;
    // The bytes after the tag where the first frame is looked for (below),
    // once read.
    off_t start = 0;
    size_t avail = 0;
    const unsigned char* buf = nullptr;
    // Bytes [offset, offset + len) of the file, from `head` or `buf` when
    // they have them.
    unsigned char extra[8];
    auto bytesAt = [&](off_t offset, size_t len) -> const unsigned char* {
        const off_t end = offset + static_cast<off_t>(len);
        if (offset < 0 || end > fileSize) return nullptr;
        if (end <= static_cast<off_t>(headLen)) return head + offset;
        if (buf && offset >= start && end <= start + static_cast<off_t>(avail))
            return buf + (offset - start);
        return MediaNesting::readAt(fd, offset, extra, len) ? extra : nullptr;
    };

    uint32_t boxSize =
        (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (std::memcmp(head + 4, "ftyp", 4) == 0 && boxSize >= 8 &&
        static_cast<off_t>(boxSize) <= fileSize)
        return Kind::MP4;

    if (std::memcmp(head, "ID3", 3) == 0 && head[3] >= 2 && head[3] <= 4 &&
        ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0) {
        off_t size =
            (off_t(head[6]) << 21) | (off_t(head[7]) << 14) | (off_t(head[8]) << 7) | head[9];
        start = 10 + size + ((head[5] & 0x10) ? 10 : 0);
    }
    // Some writers leave padding after the tag that its size does not
    // count: look for the first frame within 4 KiB.
    constexpr size_t kWindow = 4096 + 4;
    unsigned char window[kWindow];
    avail = static_cast<size_t>(std::max<off_t>(0, std::min<off_t>(kWindow, fileSize - start)));
    if (avail < 4) return Kind::None;
    if (start + static_cast<off_t>(avail) <= static_cast<off_t>(headLen)) {
        buf = head + start;
    } else if (MediaNesting::readAt(fd, start, window, avail)) {
        buf = window;
    } else {
        return Kind::None;
    }
    for (size_t i = 0; i + 4 <= avail; ++i) {
        FrameHeader first;
        if (!parseFrameHeader(&buf[i], first)) continue;
        if (chainHolds(first, start + static_cast<off_t>(i), fileSize, bytesAt)) return Kind::MPEG;
    }
    return Kind::None;
}

}  // namespace platform
