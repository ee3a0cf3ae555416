// The process around the application delegate for runs without a window.
#pragma once

#include <string>
#include <vector>

class WNApplication {
  public:
    // Runs the start-up sequence and the main loop without a window until
    // SIGINT or SIGTERM; returns the process's exit status (0 after a
    // signal, 1 when start-up could not begin or its databases, database
    // service or control service could not be made). SIGHUP reloads the
    // preferences and restarts the services. `filesToOpen` are played as
    // files handed to the application (the alert goes to the log).
    static int runWithoutWindow(const std::vector<std::string>& filesToOpen = {});
};
