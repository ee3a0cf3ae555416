#include "platform/ForkedCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Paths.h"

namespace platform {

namespace {

// The child's part: the check's answer as one byte, then the end.
[[noreturn]] void answerAndEnd(int fd, const std::function<int()>& check) {
    try {
        const auto answer = static_cast<unsigned char>(check());
        _exit(writeAll(fd, &answer, 1) ? 0 : 1);
    } catch (...) {
        _exit(1);
    }
}

// Waits until `deadline` for the one byte of the answer.
ForkedCheckResult readAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return {ForkedCheckResult::Status::timedOut, 0};
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return {};
        if (ready <= 0) continue;
        unsigned char answer = 0;
        const ssize_t n = ::read(fd, &answer, 1);
        if (n == 1) return {ForkedCheckResult::Status::answered, answer};
        if (n == 0) return {};  // the child ended without answering
        if (errno != EINTR) return {};
    }
}

}  // namespace

ForkedCheckResult runForkedCheck(const std::function<int()>& check,
                                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with this process (a signal may end it during the check),
        // never left waiting on a server that does not answer.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(1);
        ::close(fds[0]);
        answerAndEnd(fds[1], check);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    ForkedCheckResult result = readAnswer(fds[0], deadline);
    ::close(fds[0]);
    if (result.status != ForkedCheckResult::Status::answered) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace platform
