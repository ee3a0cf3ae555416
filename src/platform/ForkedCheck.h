// A check that may block for ever (connecting to a server that accepts and
// never answers), run where it can be abandoned: in a child process made by
// fork, given a time limit. The child answers one number and ends; a child
// that has not answered in time is killed, and so is a child whose parent
// ends first (a signal during the check). Either way it is reaped before
// the call returns, and what the check opened or loaded (sockets,
// libraries, threads) ends with the child, never in this process.
//
// Call only while this process has a single thread: a forked child holds
// copies of every lock, and one that another thread held stays locked in it.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

struct ForkedCheckResult {
    enum class Status {
        answered,  // `answer` holds what the check returned
        timedOut,  // no answer within the limit; the child was killed
        failed,    // no child could be made, or it ended without answering
                   // (a crash, an exception)
    };
    Status status = Status::failed;
    int answer = 0;  // 0 to 255
};

// Runs `check` in a child process and waits at most `limit` for its answer
// (taken modulo 256). The child ends with _exit: no exit handler or static
// destructor of this process runs there.
ForkedCheckResult runForkedCheck(const std::function<int()>& check,
                                 std::chrono::milliseconds limit);

}  // namespace platform
