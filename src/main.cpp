// wavenest: the desktop music application for the local network.
//   wavenest              opens the main window (falls back to --no-window
//                         when no display is available)
//   wavenest --no-window  runs the same start-up without a window
//   wavenest --install-update FOLDER
//                         replaces the installed program with the checked
//                         bundle in FOLDER (the command an administrator's
//                         authorisation runs); nothing else starts
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VEDeduver/KRBundleInstaller.h"
#include "VEDeduver/KRBundleVerifier.h"
#include "VEDeduver/VEDeduver.h"
#include "app/WNApplication.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

#ifdef WN_HAVE_GUI
#include "ui/WNGuiMain.h"
#endif

namespace {

bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    return (x && *x) || (w && *w) || (qpa && *qpa);
}

void usage() {
    std::fprintf(stderr,
                 "usage: wavenest [--no-window]\n       wavenest --install-update FOLDER\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Where the program and its resources lie is decided now, before an
    // update can replace the installed tree.
    platform::resourcesDirectory();
#ifdef WN_UPDATE_TEST_KEY_HEX
    // A test build trusts the key its tests sign with, never the release key.
    KRBundleVerifier::useKeyOfTestBuild(WN_UPDATE_TEST_KEY_HEX);
#endif
    // Before anything else starts: no preferences, no network, no window.
    if (argc >= 2 && std::strcmp(argv[1], "--install-update") == 0) {
        if (argc != 3) {
            usage();
            return 1;
        }
        return KRBundleInstaller::runInstallMode(argv[2]);
    }
    VEDeduver::setLaunchArguments(std::vector<std::string>(argv + 1, argv + argc));
    bool noWindow = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-window") == 0) {
            noWindow = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
#ifdef WN_HAVE_GUI
    if (!noWindow && haveDisplay()) return wavenestGuiMain(argc, argv);
#endif
    if (!noWindow) {
        platform::systemLog(haveDisplay() ? "this build has no window; running without one"
                                          : "no display available; running without a window");
    }
    return WNApplication::runWithoutWindow();
}
