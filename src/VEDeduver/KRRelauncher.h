// The relaunch after an update: a helper shell, started without the program
// text holding any path, that waits until this process has ended, removes
// the run's download folder and starts the new program with the old
// arguments. The wait reads a pipe whose writing end only this process
// holds, so it ends exactly when the process is gone (no polling of process
// ids, which reuse or a zombie could fool), and at the latest after 600 s,
// when nothing is started. Main queue (spawns; any thread would do).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class KRRelauncher {
  public:
    // The helper's fixed program text; the paths reach it only through
    // LAUNCH_PATH (the prefix) and TEMP_FOLDER (the folder to remove, only
    // below a "HalvorixDownloads-<uid>" folder), the arguments as "$@".
    static const char* const kScript;

    // Starts the helper. `tempFolder` may be empty (nothing removed). The
    // helper's pid, which the new program keeps (the helper execs it); -1
    // with the reason. `waitSeconds` bounds the wait (600 in the program).
    static pid_t relaunch(const std::string& prefix, const std::string& tempFolder,
                          const std::vector<std::string>& arguments, std::string& reason,
                          int waitSeconds = 600);
};
