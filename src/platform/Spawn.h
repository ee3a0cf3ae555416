// Starting a helper program without a shell between us and it: an argument
// vector, stdin from /dev/null, stdout to /dev/null, every signal at its
// default and unblocked, descriptors from 3 (or 4 when one is handed over
// as 3) closed. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

class Spawn {
  public:
    struct Options {
        // Replaces the environment when not empty ("NAME=value" entries).
        std::vector<std::string> environment;
        // Handed to the child as descriptor 3 when >= 0.
        int fd3 = -1;
        // The child's standard error: -1 /dev/null, else this descriptor.
        int stderrFd = -1;
        // The child runs in a session of its own (it outlives our group).
        bool newSession = false;
    };

    // The child's process id, or -1 with `error` set.
    static pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
                       const Options& options, std::string& error);
    // Waits for that child; its wait status, or -1 when the wait failed.
    static int wait(pid_t pid);
    // The environment of this process with NAME=value entries set or
    // replaced.
    static std::vector<std::string> environmentWith(
        const std::vector<std::pair<std::string, std::string>>& values);
};

}  // namespace platform
