/*
 * Turns a path, arguments and options into one posix_spawn call and returns the child's id, which
 * the caller passes to wait to collect the child's status. environmentWith can prepare the list
 * for the options beforehand; if that list is empty, the child inherits this process's
 * environment. No state is kept between calls.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

pid_t Spawn::spawn(const std::string& path, const std::vector<std::string>& arguments,
                   const Options& options, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stderrFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
    // File actions run in the order they were added, so this one comes last: any earlier, it could
    // close stderrFd or fd3 before they are duplicated.
    posix_spawn_file_actions_addclosefrom_np(&actions, options.fd3 >= 0 ? 4 : 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    // The pointers borrow the strings' storage, which must stay unchanged until posix_spawn
    // returns. The path is not added, so arguments[0] becomes the child's argv[0].
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         options.environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        error = "cannot run " + path + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

int Spawn::wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // EINTR only means a signal handler ran, so the wait starts again.
        if (errno != EINTR) return -1;
    }
    return status;
}

std::vector<std::string> Spawn::environmentWith(
    const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // The comparison includes the "=", so the name HOME replaces "HOME=/x" but leaves
        // "HOMEPAGE=y" alone.
        for (const auto& [name, value] : values)
            if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : values) out.push_back(name + "=" + value);
    return out;
}

}  // namespace platform
