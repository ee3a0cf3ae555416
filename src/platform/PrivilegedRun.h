// Running one of our own program's modes with administrator rights after
// asking the user: pkexec with an argument vector, never a shell. pkexec
// starts the program with a fresh environment, so everything the mode needs
// (paths included) travels as arguments. The caller's thread blocks until
// the user has answered and the program has ended. Any thread; the tests'
// runner is process-wide.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// The argument vector that runs `program` with `arguments` as root:
// pkexec, its option, the program, the arguments.
std::vector<std::string> privilegedArguments(const std::string& program,
                                             const std::vector<std::string>& arguments);

// Runs it (stdin from /dev/null, our standard error) and waits. True when
// the program exited with 0; else false with `reason` telling why: the
// dismissed authorisation (126), a refusal or no authorisation service
// (127), the program's own exit status, or the signal that ended it.
bool runPrivileged(const std::string& program, const std::vector<std::string>& arguments,
                   std::string& reason);

// Tests: receives the argument vector instead of a started pkexec and
// answers a wait status (exit code << 8); an empty runner starts pkexec
// again.
using PrivilegedRunner = std::function<int(const std::vector<std::string>& argv)>;
void setPrivilegedRunnerForTesting(PrivilegedRunner runner);

}  // namespace platform
