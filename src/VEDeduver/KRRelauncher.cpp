#include "VEDeduver/KRRelauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Spawn.h"

const char* const KRRelauncher::kScript =
    "timeout \"$WAIT_SECONDS\" cat <&3 >/dev/null; gone=$?; exec 3<&-\n"
    "case \"$TEMP_FOLDER\" in */HalvorixDownloads-*/?*) rm -rf -- \"$TEMP_FOLDER\";; esac\n"
    "[ \"$gone\" -eq 0 ] && exec \"$LAUNCH_PATH/bin/wavenest\" \"$@\"\n";

pid_t KRRelauncher::relaunch(const std::string& prefix, const std::string& tempFolder,
                             const std::vector<std::string>& arguments, std::string& reason,
                             int waitSeconds) {
    // The lifeline: this process keeps the writing end open until it ends
    // (close-on-exec, so no child holds it); the helper gets the reading end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    // Above 3, so that handing the reading end over as 3 always copies it.
    int readEnd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    std::vector<std::string> argv = {"/bin/sh", "-c", kScript, "wavenest-relaunch"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::Spawn::Options options;
    options.environment =
        platform::Spawn::environmentWith({{"LAUNCH_PATH", prefix},
                                          {"TEMP_FOLDER", tempFolder},
                                          {"WAIT_SECONDS", std::to_string(waitSeconds)}});
    options.fd3 = readEnd;
    options.newSession = true;
    // The new instance's messages go where ours went when that is a file
    // (a log); never to a terminal or pipe that may be gone by then.
    struct stat st {};
    if (::fstat(2, &st) == 0 && S_ISREG(st.st_mode)) options.stderrFd = 2;
    pid_t pid = platform::Spawn::spawn("/bin/sh", argv, options, reason);
    ::close(readEnd);
    if (pid < 0) ::close(fds[1]);
    // else fds[1] stays open on purpose: its closing at our exit is the signal.
    return pid;
}
