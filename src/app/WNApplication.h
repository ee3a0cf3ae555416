// Process-level start-up shared by the window and --no-window runs.
#pragma once

#include <string>

class WNApplication {
public:
    // Registers the fallback preferences: the bundled defaults.plist, with
    // "libraryName" replaced by "<login>@<host>". Throws std::logic_error
    // "couldn't find defaults.plist" when the resource is missing (a broken
    // installation: start-up cannot go on).
    static void registerDefaultPreferences();

    // The "<login>@<host>" library name.
    static std::string defaultLibraryName();

    // Runs the start-up sequence and the main loop without a window until
    // SIGINT or SIGTERM; returns the process's exit status.
    static int runWithoutWindow();
};
