// Reading property lists into JSON values: long lists read whole in order,
// the object and memory budgets that bound what a list may build, and
// files whose budgets follow their size.
#include "platform/Plist.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "support/BinaryPlistBuilder.h"
#include "support/TestSupport.h"

namespace {

using platform::BinaryPlistLimits;
using wntest::BinaryPlistBuilder;

std::string xmlList(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
           "</plist>\n";
}

// A million elements, the count a 1 MiB reply can hold, read whole and in
// order (libplist's access by index walks from the start at every call).
TEST(PlistToJson, AMillionElementArrayIsReadWholeAndInOrder) {
    const uint64_t count = 1000000;
    std::string bytes = BinaryPlistBuilder::smallElements(count);
    ASSERT_LE(bytes.size(), 1u << 20);
    auto read = platform::plistToJson(bytes, BinaryPlistLimits::forInputCap(64u << 20));
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->is_array());
    ASSERT_EQ(read->size(), count);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if ((*read)[i] != int64_t(i % 200)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

// A list holding exactly as many objects as allowed is read; one more and
// it is refused, binary or XML.
TEST(PlistToJson, ObjectsBeyondTheLimitAreRefused) {
    std::string strings;
    for (int i = 0; i < 100; ++i) strings += "<string>s" + std::to_string(i) + "</string>";
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t objects;
    };
    const Case cases[] = {
        {"binary_array", BinaryPlistBuilder::smallElements(1000), 1001},
        {"binary_shared_arrays", BinaryPlistBuilder::fanOut(2, 20), 1 + 20 + 400},
        {"xml_strings", xmlList("<array>" + strings + "</array>"), 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryPlistLimits limits;
        limits.maxObjects = c.objects;
        EXPECT_TRUE(platform::plistToJson(c.bytes, limits));
        limits.maxObjects = c.objects - 1;
        EXPECT_FALSE(platform::plistToJson(c.bytes, limits));
    }
}

// What the reading holds, libplist's tree and the value made of it, stays
// within the memory budget: lists within their text budget that would
// build more are refused, before libplist builds them (binary) or while
// the value is made (text held twice, once in the tree and once in the
// value), and the same lists are read under a budget that holds them.
struct OverBudget {
    const char* name;
    std::string bytes;
    BinaryPlistLimits refusedUnder, readUnder;
};

void PrintTo(const OverBudget& c, std::ostream* os) { *os << c.name; }

BinaryPlistLimits withBudget(uint64_t builtBytes) {
    BinaryPlistLimits limits = BinaryPlistLimits::forInputCap(64u << 20);
    limits.maxBuiltBytes = builtBytes;
    return limits;
}

std::vector<OverBudget> overBudgetLists() {
    std::string longStrings;
    for (int i = 0; i < 100; ++i) longStrings += "<string>" + std::string(10000, 'x') + "</string>";
    return {
        // 1 MB of references to one byte of text: 100 MB of tree.
        {"a_million_references_to_one_byte", BinaryPlistBuilder::sharedObject(1000000, 1),
         BinaryPlistLimits::forInputCap(1u << 20), BinaryPlistLimits::forInputCap(4u << 20)},
        // 10 MB of text, in the tree and again in the value.
        {"one_string_1000_times_held_twice", BinaryPlistBuilder::sharedObject(1000, 10000),
         withBudget(15u << 20), withBudget(25u << 20)},
        {"xml_long_strings_held_twice", xmlList("<array>" + longStrings + "</array>"),
         withBudget(1500000), withBudget(2500000)},
    };
}

// Growth of resident memory while `reading` runs, in a child of this process.
uint64_t peakGrowthInChild(const std::function<bool()>& reading, bool& wasRead) {
    int fds[2];
    if (pipe(fds) != 0) return UINT64_MAX;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto field = [](const char* name) {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name)));
            }
            return 0ull;
        };
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again here
        unsigned long long before = field("VmRSS:");
        bool ok = reading();
        unsigned long long growth[2] = {(field("VmHWM:") - before) * 1024, ok ? 1ull : 0ull};
        ssize_t written = write(fds[1], growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    close(fds[1]);
    unsigned long long growth[2] = {UINT64_MAX, 0};
    ssize_t got = read(fds[0], growth, sizeof growth);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof growth || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return UINT64_MAX;
    wasRead = growth[1] != 0;
    return growth[0];
}

class PlistOverBudget : public ::testing::TestWithParam<OverBudget> {};

TEST_P(PlistOverBudget, IsRefusedWithinTheBudgetAndReadUnderALargerOne) {
    const auto& c = GetParam();
    bool wasRead = true;
    uint64_t growth = peakGrowthInChild(
        [&] { return platform::plistToJson(c.bytes, c.refusedUnder).has_value(); }, wasRead);
    ASSERT_NE(growth, UINT64_MAX) << "the child failed";
    EXPECT_FALSE(wasRead);
#if !defined(__SANITIZE_ADDRESS__)
    // The budget, and slack for the allocator and the log line.
    EXPECT_LE(growth, c.refusedUnder.maxBuiltBytes + (8u << 20));
#endif
    EXPECT_TRUE(platform::plistToJson(c.bytes, c.readUnder));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlistOverBudget, ::testing::ValuesIn(overBudgetLists()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file's budgets follow its size (within its cap): a small file asking
// for far more than its size is refused under a cap that would allow a
// large file that much; a file growing within its size's budget is read.
TEST(ReadPlistFile, BudgetsFollowTheSizeOfTheFile) {
    wntest::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    };
    // 20 kB asking for 2 MB of text: 100 times its size.
    // 40 kB asking for 400 kB: 10 times its size.
    const Case cases[] = {
        {"a_hundred_times_its_size", BinaryPlistBuilder::sharedObject(100, 20000), false},
        {"ten_times_its_size", BinaryPlistBuilder::sharedObject(10, 40000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".plist");
        wntest::writeFile(path, c.bytes);
        for (size_t cap : {size_t(16) << 20, size_t(256) << 20}) {
            auto value = platform::readPlistFile(path, cap);
            EXPECT_EQ(value.has_value(), c.read) << cap;
        }
    }
}

}  // namespace
