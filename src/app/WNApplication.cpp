#include "app/WNApplication.h"

#include <stdexcept>

#include "OrvelDB/QXKit/QXBundle.h"
#include "app/WNAppDelegate.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/RunLoop.h"
#include "platform/Signals.h"
#include "platform/SystemLog.h"

int WNApplication::runWithoutWindow(const std::vector<std::string>& filesToOpen) {
    // Before any thread starts, so every thread inherits the signal mask.
    platform::handleTerminationSignals([](int sig) {
        platform::systemLogf("received signal %d, quitting", sig);
        platform::stopMainLoop();
    });
    // SIGHUP: the preferences file was changed by hand; the services and
    // the music scope follow it.
    platform::handleHangUpSignal([] {
        platform::systemLog("received SIGHUP, reloading the preferences");
        try {
            platform::Preferences::standard().reload();
            auto& center = platform::NotificationCenter::defaultCenter();
            center.post(kMusicLocationChangedNotification);
            center.post(kServerNeedsRestartNotification);
        } catch (const std::exception& e) {
            platform::systemLogf("SIGHUP: %s", e.what());
        }
    });
    try {
        WNAppDelegate::initialize();
    } catch (const std::exception& e) {
        platform::systemLogf("cannot start: %s", e.what());
        return 1;
    }
    static WNNoWindowPort ui;
    // Lives as long as the process: global-queue work may still refer to it
    // when the loop ends.
    auto* delegate = new WNAppDelegate(ui);
    std::string error;
    if (!delegate->awakeFromNib(&error)) {
        platform::systemLogf("cannot start: %s", error.c_str());
        return 1;
    }
    platform::systemLogf("Wavenest %s started without a window",
                         QXBundle::versionInfo(platform::Bundle::mainBundle()).c_str());
    delegate->applicationOpenFiles(filesToOpen);
    if (!delegate->applicationDidFinishLaunching()) {
        // Without its databases or its service the instance has nothing to
        // offer; the reason is logged.
        platform::systemLog("cannot start: the databases or a service failed");
        return 1;
    }
    platform::runMainLoop();
    platform::systemLog("Wavenest stopped");
    return 0;
}
