#include "platform/MediaNesting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestSupport.h"

namespace {

using wntest::be32;
using wntest::synchsafe;

using Result = platform::MediaNesting::Result;

// An MPEG-4 file: "ftyp", then `depth` atoms of `type` each inside the
// last; a "meta" atom has four bytes of version and flags.
std::string nestedAtoms(int depth, const std::string& type = "moov") {
    uint32_t level = type == "meta" ? 12 : 8;
    std::string file = be32(16) + "ftypM4A " + be32(0);
    for (int i = 0; i < depth; ++i)
        file += be32(level * uint32_t(depth - i)) + type + std::string(level - 8, '\0');
    return file;
}

// An ID3v2.4 tag of `depth` chapter frames each inside the last, the
// innermost holding a title frame; `flags` are every chapter's frame flags.
std::string nestedChapters(int depth, char flags = 0) {
    std::string inner = "TIT2" + synchsafe(3) + std::string(2, '\0') + std::string("\0hi", 3);
    // Each frame's header and element data come before the frame it holds
    // and nothing after it: the headers, outermost first, then the title.
    std::vector<std::string> headers;
    size_t size = inner.size();
    for (int i = 0; i < depth; ++i) {
        std::string payloadStart = std::string("ch\0", 3) + std::string(16, '\0');
        size += payloadStart.size();
        headers.push_back("CHAP" + synchsafe(uint32_t(size)) + std::string(1, '\0') +
                          std::string(1, flags) + payloadStart);
        size += 10;
    }
    std::string tag = std::string("ID3\x04\x00\x00", 6) + synchsafe(uint32_t(size));
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) tag += *it;
    return tag + inner;
}

// The lengths of the file's first bytes a check is given besides the
// descriptor: none, a cut through the first atom or tag header, half, all.
std::vector<size_t> headLengths(const std::string& bytes) {
    return {0, std::min<size_t>(13, bytes.size()), bytes.size() / 2, bytes.size()};
}

// The check of a file holding `bytes`; the same whatever head it is given.
Result fileCheck(const std::string& bytes,
                 const std::function<Result(int fd, off_t size, std::string_view head)>& check) {
    wntest::TempDir dir;
    wntest::writeFile(dir.file("a"), bytes);
    int fd = open(dir.file("a").c_str(), O_RDONLY);
    auto size = static_cast<off_t>(bytes.size());
    Result r = check(fd, size, {});
    for (size_t len : headLengths(bytes))
        EXPECT_EQ(check(fd, size, std::string_view(bytes).substr(0, len)), r) << len;
    close(fd);
    return r;
}

Result mp4Check(const std::string& bytes) {
    return fileCheck(bytes, [](int fd, off_t size, std::string_view head) {
        return platform::MediaNesting::mp4Atoms(fd, size, head);
    });
}

TEST(MediaNesting, AtomsDeeperThanTheCapAreFound) {
    constexpr int kCap = platform::MediaNesting::kMaxDepth;
    struct Case {
        std::string bytes;
        Result expected;
    } cases[] = {
        {nestedAtoms(8), Result::Within},
        {nestedAtoms(kCap), Result::Within},
        {nestedAtoms(kCap + 2), Result::TooDeep},
        {nestedAtoms(100000), Result::TooDeep},
        {nestedAtoms(100000, "meta"), Result::TooDeep},
        {nestedAtoms(100000, "free"), Result::Within},  // not a container
    };
    for (const auto& c : cases) EXPECT_EQ(mp4Check(c.bytes), c.expected) << c.bytes.size();

    // A child that claims more than its parent still nests below it (the
    // tag library follows the child's claim).
    std::string file = be32(16) + "ftypM4A " + be32(0) + be32(8) + "moov";
    for (int i = 0; i < kCap + 2; ++i) file += be32(1000000) + "udta";
    EXPECT_EQ(mp4Check(file), Result::TooDeep);
}

TEST(MediaNesting, ChapterFramesDeeperThanTheCapAreFound) {
    constexpr int kCap = platform::MediaNesting::kMaxDepth;
    struct Case {
        std::string tag;
        Result expected;
    } cases[] = {
        {nestedChapters(2), Result::Within},
        {nestedChapters(kCap - 1), Result::Within},
        {nestedChapters(kCap + 2), Result::TooDeep},
        {nestedChapters(20000), Result::TooDeep},
        {nestedChapters(kCap + 2, 0x02), Result::TooDeep},  // unsynchronised frames
        {nestedChapters(2, 0x08), Result::Unchecked},       // compressed: cannot be looked into
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::MediaNesting::id3Tag(c.tag), c.expected) << c.tag.size();
        // Read from a file behind a few leading bytes.
        std::string file = "xyz" + c.tag + "audio";
        EXPECT_EQ(fileCheck(file,
                            [](int fd, off_t size, std::string_view head) {
                                return platform::MediaNesting::id3Tag(fd, 3, size, head);
                            }),
                  c.expected)
            << c.tag.size();
    }
}

}  // namespace
