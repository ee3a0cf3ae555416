/*
 * Runs a test body in a forked child that has its own mount table, and carries the body's text
 * back to the parent through a pipe. The mount helpers are meant for use inside that body, so
 * their mounts vanish with the child. The exit status tells the parent whether the text is an
 * answer, a failure or no namespace at all.
 */
#include "support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace wntest {
namespace {

constexpr int kNoNamespace = 77;

}  // namespace

std::optional<std::string> runInOwnMountNamespace(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return std::nullopt;
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // A child has one thread, so it may enter a namespace of its own.
        ::close(fds[0]);
        // A new namespace can inherit shared propagation, so without the private remount the
        // body's mounts could spread back to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoNamespace);
        std::string answer = body();
        for (size_t done = 0; done < answer.size();) {
            ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // Read to the end before waiting: an answer larger than the pipe's capacity would otherwise
    // block the child in write while the parent blocks in waitpid.
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            answer.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
    // An exit code of 1, for example, shows here as wait status 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with wait status " + std::to_string(status) + " after \"" + answer +
               "\"";
    return answer;
}

bool mountTmpfs(const std::string& folder) {
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
}

bool remountReadOnly(const std::string& folder) {
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace wntest
