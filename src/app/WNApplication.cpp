#include "app/WNApplication.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/RunLoop.h"
#include "platform/Signals.h"
#include "platform/SystemLog.h"

std::string WNApplication::defaultLibraryName() {
    std::string login;
    if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) login = pw->pw_name;
    if (login.empty()) {
        const char* u = std::getenv("USER");
        login = u ? u : "user";
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
    return login + "@" + host;
}

void WNApplication::registerDefaultPreferences() {
    static bool done = false;
    if (done) return;
    auto& prefs = platform::Preferences::standard();
    std::string path = platform::resourcePath("defaults.plist");
    if (!prefs.registerDefaultsFromFile(path)) {
        throw std::logic_error("couldn't find defaults.plist");
    }
    prefs.registerDefaults({{"libraryName", defaultLibraryName()}});
    done = true;
}

int WNApplication::runWithoutWindow() {
    // Before any thread starts, so every thread inherits the signal mask.
    platform::handleTerminationSignals([](int sig) {
        platform::systemLogf("received signal %d, quitting", sig);
        platform::stopMainLoop();
    });
    try {
        registerDefaultPreferences();
    } catch (const std::exception& e) {
        platform::systemLogf("cannot start: %s", e.what());
        return 1;
    }
    platform::systemLog("Wavenest started without a window");
    platform::runMainLoop();
    platform::systemLog("Wavenest stopped");
    return 0;
}
