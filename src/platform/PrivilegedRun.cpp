/*
 * Starts a program through pkexec, waits for it and turns its wait status into success or a
 * readable reason. runPrivileged() builds the argument vector and hands it either to Spawn or to a
 * runner installed for tests; both answer with a status in the same form, so the decoding after
 * them is shared.
 */
#include "platform/PrivilegedRun.h"

#include <sys/wait.h>

#include <mutex>

#include "platform/Spawn.h"

namespace platform {
namespace {

std::mutex runnerMutex;
PrivilegedRunner testRunner;  // guarded by runnerMutex

}  // namespace

std::vector<std::string> privilegedArguments(const std::string& program,
                                             const std::vector<std::string>& arguments) {
    // The option stands before the program, because what follows the program's name is passed on
    // to it.
    std::vector<std::string> argv{kPkexecPath, "--disable-internal-agent", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool runPrivileged(const std::string& program, const std::vector<std::string>& arguments,
                   std::string& reason) {
    auto argv = privilegedArguments(program, arguments);
    PrivilegedRunner runner;
    {
        std::lock_guard<std::mutex> lock(runnerMutex);
        // Copied so that the lock is not held while the runner works, which lets it install
        // another one.
        runner = testRunner;
    }
    int status;
    if (runner) {
        status = runner(argv);
    } else {
        Spawn::Options options;
        options.stderrFd = 2;
        pid_t pid = Spawn::spawn(kPkexecPath, argv, options, reason);
        if (pid < 0) return false;
        status = Spawn::wait(pid);
    }
    if (status < 0) {
        reason = "cannot wait for " + std::string(kPkexecPath);
        return false;
    }
    // No terminating signal and exit code 0; the core-dump bit is not
    // looked at.
    if ((status & 0xff7f) == 0) return true;
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        // pkexec itself ends with 126 or 127, but a program that ends with one of them gets the
        // same text. Exit code 3 arrives as status 0x0300 and is reported as a refusal with status
        // 3.
        reason = code == 126 ? "the authorisation was dismissed (status 126)"
                 : code == 127
                     ? "not authorised, or no authorisation service (status 127)"
                     : "the privileged program refused (status " + std::to_string(code) + ")";
    } else {
        reason = "the privileged program ended by signal " + std::to_string(WTERMSIG(status));
    }
    return false;
}

void setPrivilegedRunnerForTesting(PrivilegedRunner runner) {
    std::lock_guard<std::mutex> lock(runnerMutex);
    testRunner = std::move(runner);
}

}  // namespace platform
