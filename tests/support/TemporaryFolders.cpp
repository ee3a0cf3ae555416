/*
 * Builds a set of temporary folders, points the environment at them, and can let a second user act
 * in the shared one. The second user is a forked child that gives up root before it acts and
 * reports success through its exit status. The environment is process-wide, so objects that
 * overlap must end in reverse order.
 */
#include "support/TemporaryFolders.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace wntest {

bool canActAsOtherUser() { return ::geteuid() == 0; }

bool runAsUser(uid_t uid, const std::string& folder,
               const std::function<bool(int folderFd)>& action) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first, then the group id, then the user id: once the user id is no longer
        // root, the process may not change the others.
        bool done = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                    ::setresuid(uid, uid, uid) == 0 && ::geteuid() == uid && action(fd);
        ::_exit(done ? 0 : 1);
    }
    ::close(fd);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folders are made before any variable is set, so a throw leaves the environment as it was.
TemporaryFolders::TemporaryFolders()
    : tmp_(dir_.file("tmp")), run_(dir_.file("run")), cache_(dir_.file("cache")) {
    // chmod, since mkdir's mode passes through the umask.
    if (::mkdir(tmp_.c_str(), 0700) != 0 || ::chmod(tmp_.c_str(), 01777) != 0 ||
        ::mkdir(run_.c_str(), 0700) != 0 || ::mkdir(cache_.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the temporary folders in " + dir_.path());
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"TMPDIR", tmp_},
                                      {"XDG_RUNTIME_DIR", run_},
                                      {"XDG_CACHE_HOME", cache_}}) {
        const char* old = std::getenv(name);
        // An unset variable is kept as nullopt, apart from an empty one, so the destructor can
        // unset it again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
}

TemporaryFolders::~TemporaryFolders() {
    for (const auto& [name, value] : saved_)
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

// False as well when the name already exists, since mkdirat then fails.
bool TemporaryFolders::takeAsOtherUser(const std::string& name) const {
    return runAsUser(kOtherUser, tmp_,
                     [&name](int fd) { return ::mkdirat(fd, name.c_str(), 0700) == 0; });
}

}  // namespace wntest
