// The process around the application delegate for runs without a window.
#pragma once

class WNApplication {
  public:
    // Runs the start-up sequence and the main loop without a window until
    // SIGINT or SIGTERM; returns the process's exit status (0 after a
    // signal, 1 when start-up could not begin or its databases, database
    // service or control service could not be made). SIGHUP reloads the
    // preferences and restarts the services.
    static int runWithoutWindow();
};
