/*
 * Checks that runForkedCheck runs a function in a child process and brings its int back, or
 * reports that it timed out or failed. The child works on its own copy of memory, so the tests can
 * learn about it only through the result or, for its process id, through a pipe.
 */
#include "platform/ForkedCheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

using platform::ForkedCheckResult;
using platform::runForkedCheck;
using namespace std::chrono_literals;

namespace {

// The iterator's own descriptor is counted too. That happens in each call alike, so two counts can
// be compared although both are one too high.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace

TEST(ForkedCheck, TheChildsAnswerComesBack) {
    struct Case {
        int returned;
        int answer;
    };
    // Only the low eight bits come back, as with an exit status: 255 passes unchanged, while 256 +
    // 7 arrives as 7.
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{255, 255}, Case{256 + 7, 7}}) {
        SCOPED_TRACE(c.returned);
        const ForkedCheckResult result = runForkedCheck([&] { return c.returned; }, 10s);
        EXPECT_EQ(result.status, ForkedCheckResult::Status::answered);
        EXPECT_EQ(result.answer, c.answer);
    }
}

TEST(ForkedCheck, WhatTheCheckChangesStaysInTheChild) {
    int changed = 0;
    const ForkedCheckResult result = runForkedCheck([&] { return ++changed; }, 10s);
    EXPECT_EQ(result.answer, 1);
    EXPECT_EQ(changed, 0);
}

// A check blocked for good (a server that never answers) is given up at the
// limit: its process is killed and reaped, and no descriptor stays open.
TEST(ForkedCheck, ACheckThatNeverAnswersIsKilledAndReaped) {
    int pidPipe[2];
    ASSERT_EQ(::pipe(pidPipe), 0);
    // Taken after the pipe is opened, so that its two descriptors are in both counts.
    const size_t before = openDescriptors();
    const ForkedCheckResult result = runForkedCheck(
        [&] {
            // The id is sent before the check blocks, because the child cannot report anything
            // once it is killed. A few bytes fit in the pipe's buffer, so the write does not wait
            // for a reader.
            const pid_t self = ::getpid();
            (void)!::write(pidPipe[1], &self, sizeof self);
            for (;;) ::pause();
            return 0;
        },
        300ms);
    EXPECT_EQ(result.status, ForkedCheckResult::Status::timedOut);
    EXPECT_EQ(openDescriptors(), before);
    pid_t child = 0;
    ASSERT_EQ(::read(pidPipe[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    // A child that was killed but not reaped would still take a signal.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ForkedCheck, AChildThatEndsWithoutAnsweringFails) {
    struct Case {
        const char* name;
        std::function<int()> check;
    };
    // Exiting with status 0 counts as a failure too: an answer of 0 has to be returned by the
    // check and is not inferred from the exit status.
    const Case cases[] = {
        {"throws", []() -> int { throw std::runtime_error("bad data"); }},
        {"exits", []() -> int { _exit(0); }},
        {"killed",
         []() -> int {
             ::raise(SIGKILL);
             return 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ForkedCheckResult result = runForkedCheck(c.check, 10s);
        EXPECT_EQ(result.status, ForkedCheckResult::Status::failed);
    }
}
