// wavenest: the desktop music application for the local network.
//   wavenest              opens the main window (falls back to --no-window
//                         when no display is available)
//   wavenest --no-window  runs the same start-up without a window
//   wavenest FILE...      also plays the files (paths or file:// URIs); with
//                         a window, an instance already running is asked to
//                         play them instead
//   wavenest --install-update FOLDER
//                         replaces the installed program with the checked
//                         bundle in FOLDER (the command an administrator's
//                         authorisation runs); nothing else starts
//   wavenest --replace-path move|copy SOURCE DESTINATION
//                         puts SOURCE (or a copy) in the place of
//                         DESTINATION, the command the privileged file
//                         replacement runs as root; nothing else starts
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OrvelDB/QXKit/QXFileManagerSecurity.h"
#include "VEDeduver/KRBundleInstaller.h"
#include "VEDeduver/KRBundleVerifier.h"
#include "VEDeduver/VEDeduver.h"
#include "app/WNApplication.h"
#include "platform/HttpClient.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

#ifdef WN_HAVE_GUI
#include "ui/WNDisplayProbe.h"
#include "ui/WNGuiMain.h"
#endif

namespace {

#ifndef WN_HAVE_GUI
bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    return (x && *x) || (w && *w) || (qpa && *qpa);
}
#endif

void usage() {
    std::fprintf(
        stderr,
        "usage: wavenest [--no-window] [FILE...]\n       wavenest --install-update FOLDER\n"
        "       wavenest --replace-path move|copy SOURCE DESTINATION\n");
}

// A file argument as a path: "file://" URIs (a desktop entry's %U) are
// decoded; other URI schemes are refused (empty).
std::string pathForArgument(const std::string& arg) {
    if (arg.rfind("file://", 0) != 0) return arg.find("://") == std::string::npos ? arg : "";
    std::string rest = arg.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return "";
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return "";
    std::string path;
    for (size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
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
    if (argc >= 2 && std::strcmp(argv[1], QXFileManager::kReplacePathOption) == 0) {
        int status =
            QXFileManager::runReplacePathMode(std::vector<std::string>(argv + 2, argv + argc));
        if (status == 1) usage();
        return status;
    }
    // Before any thread: a first request made late (a state poll while the
    // program exits) would set the library up beside its own teardown.
    platform::HttpClient::initialize();
    VEDeduver::setLaunchArguments(std::vector<std::string>(argv + 1, argv + argc));
    bool noWindow = false;
    bool optionsEnded = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!optionsEnded && std::strcmp(argv[i], "--") == 0) {
            optionsEnded = true;
        } else if (!optionsEnded && std::strcmp(argv[i], "--no-window") == 0) {
            noWindow = true;
        } else if (!optionsEnded &&
                   (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            usage();
            return 0;
        } else if (!optionsEnded && argv[i][0] == '-') {
            usage();
            return 2;
        } else {
            std::string path = pathForArgument(argv[i]);
            if (path.empty()) {
                // Escaped as a log entry: the argument's line breaks and
                // terminal controls would forge lines or reach the terminal.
                std::fprintf(stderr, "wavenest: cannot open %s\n",
                             platform::escapeLogText(argv[i]).c_str());
                return 2;
            }
            files.push_back(path);
        }
    }
    if (!noWindow) {
#ifdef WN_HAVE_GUI
        // Asked before Qt starts: Qt aborts when no platform it may use can
        // open its display, and waits for ever on a server that never answers.
        std::string why = WNDisplayProbe::whyNoWindowCanOpen();
        if (why.empty()) {
            // Qt reads only its own options; the files are handed over apart.
            int qtArgc = 1;
            return wavenestGuiMain(qtArgc, argv, files);
        }
        platform::systemLogf("%s; running without a window", why.c_str());
#else
        platform::systemLog(haveDisplay() ? "this build has no window; running without one"
                                          : "no display available; running without a window");
#endif
    }
    return WNApplication::runWithoutWindow(files);
}
