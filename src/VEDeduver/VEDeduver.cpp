#include "VEDeduver/VEDeduver.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXException.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXMacOSXVersion.h"
#include "OrvelDB/QXKit/QXString.h"
#include "VEDeduver/KRVersion.h"
#include "VEDeduver/QXUpdaterPreferencesManager.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"

namespace {

using Prefs = QXUpdaterPreferencesManager;

std::string escapeValue(const std::string& value) {
    return QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(value);
}

std::string formatDate(VEDeduver::Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    char buf[40] = "?";
    if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

// The address for the log: a user name and password in it stay out.
std::string withoutUserInfo(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t hostStart = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostStart);
    size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + "***@" + url.substr(at + 1);
}

// The language part of a locale name ("de_DE.UTF-8" -> "de").
std::string languageOf(const char* locale) {
    std::string l = locale ? locale : "";
    auto cut = l.find_first_of("_.@:");
    if (cut != std::string::npos) l.resize(cut);
    return l == "C" || l == "POSIX" ? "" : l;
}

}  // namespace

VEDeduver& VEDeduver::sharedUpdater() {
    static auto* shared = new std::shared_ptr<VEDeduver>(std::make_shared<VEDeduver>());
    return **shared;
}

VEDeduver::VEDeduver() : clock_([] { return std::chrono::system_clock::now(); }) {}

std::string VEDeduver::localizedString(const std::string& key) { return key; }

const platform::Bundle& VEDeduver::bundle() const {
    return bundle_ ? *bundle_ : platform::Bundle::mainBundle();
}

std::string VEDeduver::systemVersion() const {
    return systemVersion_ ? *systemVersion_ : QXMacOSXVersion::versionID();
}

std::string VEDeduver::preferredLocalization() const {
    // The bundle's "<name>.lproj" folders against the user's languages.
    std::string languages;
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var); v && *v) {
            languages = v;
            break;
        }
    }
    std::error_code ec;
    size_t start = 0;
    while (start <= languages.size() && !languages.empty()) {
        size_t colon = languages.find(':', start);
        std::string language = languageOf(languages.substr(start, colon - start).c_str());
        if (!language.empty() &&
            std::filesystem::is_directory(
                std::filesystem::path(bundle().path()) / (language + ".lproj"), ec)) {
            return language;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return "English";
}

int VEDeduver::runAlert(const VEDeduverAlert& alert, int answerWithoutWindow) {
    if (canAskUser()) return ui_->runAlert(alert);
    std::string answer =
        answerWithoutWindow >= 0 && static_cast<size_t>(answerWithoutWindow) < alert.buttons.size()
            ? alert.buttons[static_cast<size_t>(answerWithoutWindow)]
            : std::string("none");
    platform::systemLogf("updater: %s %s (no window; answered \"%s\")", alert.title.c_str(),
                         alert.message.c_str(), answer.c_str());
    return answerWithoutWindow;
}

// ---- Checks ----------------------------------------------------------------

void VEDeduver::checkForUpdate() {
    Date now = clock_();
    if (auto last = Prefs::lastVersionCheckDate()) {
        if (*last > now + kLaunchCheckInterval) {
            // A clock that once ran far ahead must not stop launch checks
            // until that date comes.
            platform::systemLogf(
                "updater: the last update check is stored as %s, in the future; checking now",
                formatDate(*last).c_str());
        } else if (now - *last < kLaunchCheckInterval) {
            QXLog("updater: last check at %s, less than 12 hours ago", formatDate(*last).c_str());
            return;
        }
    }
    std::optional<bool> check = Prefs::checkForUpdates();
    if (!check) {
        if (!canAskUser()) {
            platform::systemLog(
                "updater: no window to ask whether to check for new versions on launch; "
                "not checking (set \"shouldCheckForUpdates\" to true to check)");
            return;
        }
        VEDeduverAlert question;
        question.title = localizedString("Check for new versions on launch?");
        question.message = platform::format(
            localizedString("Would you like %s to check for new versions on launch?").c_str(),
            QXBundle::bundleDisplayName(bundle()).value_or("").c_str());
        question.buttons = {localizedString("Yes"), localizedString("No")};
        check = runAlert(question, 1) == 0;
        Prefs::setCheckForUpdates(*check);
    }
    if (!*check) return;
    Prefs::setLastVersionCheckDate(now);
    checkForUpdatesInBackground();
}

void VEDeduver::checkForUpdates() { checkForUpdatesAndNotify(true); }

void VEDeduver::checkForUpdatesAndNotify(bool notify) {
    if (updateInProgress_) {
        if (!notify) return;
        if (ui_) ui_->beep();
        if (updateAlertController_ && updateAlertController_->isVisible()) {
            updateAlertController_->bringToFront();
        } else {
            showUpdateErrorAlertWithInfo(localizedString("An update is already running."));
        }
        return;
    }
    verbose_ = notify;
    auto base = Prefs::updateURL();
    if (!base) {
        platform::systemLog("updater: no update URL set");
        showUpdateErrorAlertWithInfo(localizedString(
            "An error occurred while downloading the update information. Please try again later."));
        return;
    }
    updateInProgress_ = true;
    releaseController_ = KRReleaseController::releaseController();
    releaseController_->setDelegate(weak_from_this());
    std::string url = urlByAddingParameters(*base);
    platform::systemLogf("updater: checking for updates at %s", withoutUserInfo(url).c_str());
    releaseController_->fetchReleasesFromURL(url);
}

std::string VEDeduver::urlByAddingParameters(const std::string& base) const {
    std::string url = QXString::stringByAddingURLPercentEscapes(base) + "?";
    std::string name = QXBundle::bundleDisplayName(bundle()).value_or("");
    if (!name.empty()) url += "APPLICATION=" + escapeValue(name) + "&";
    url += "APP_LANGUAGE=" + escapeValue(preferredLocalization()) + "&";
    url += "GZIP=1&";
    if (Prefs::shouldIncludeSystemInformationForUpdates()) {
        std::string system = systemVersion();
        if (!system.empty()) url += "SYS_VERSION=" + escapeValue(system) + "&";
        std::string info = QXBundle::versionInfo(bundle());
        if (!info.empty()) url += "APP_VERSION=" + escapeValue(info) + "&";
    }
    return url;
}

// ---- The loader's reports ----------------------------------------------------

void VEDeduver::releaseControllerDidFailToLoad(KRReleaseController& controller) {
    if (&controller != releaseController_.get()) return;
    platform::systemLogf("updater: could not check for updates: %s", controller.error().c_str());
    showUpdateErrorAlertWithInfo(localizedString(
        "An error occurred while downloading the update information. Please try again later."));
    updateInProgress_ = false;
}

void VEDeduver::releaseControllerDidFinishLoading(KRReleaseController& controller) {
    if (&controller != releaseController_.get()) return;
    try {
        chooseRelease(controller);
    } catch (const std::exception& e) {
        platform::systemLogf("ERROR: caught exception -- %s", e.what());
        QXException::logStackTrace(e);
        updateInProgress_ = false;
        showUpdateErrorAlertWithInfo(localizedString(
            "An error occurred while downloading the update information. Please try again later."));
    }
}

void VEDeduver::chooseRelease(KRReleaseController& controller) {
    auto running = KRRelease::releaseFromBundle(bundle());
    running->minSystemVersion = KRVersion::components(systemVersion());
    auto skipped = Prefs::updaterSkippedReleaseVersion();
    bool betas = KRReleaseController::shouldCheckForBetaReleases(running->versionString);

    for (const auto& release : controller.sortedReleases(betas)) {
        newestRelease_ = release;
        if (release->versionString.empty()) {
            platform::systemLogf("ERROR could not extract a version string from release %s",
                                 release->description().c_str());
            continue;
        }
        if (!verbose_ && skipped && release->versionString == *skipped) {
            platform::systemLogf("updater: %s is newest, and the user skipped it",
                                 release->title.c_str());
            updateInProgress_ = false;
            return;
        }
        if (KRVersion::compareComponents(running->minSystemVersion, release->minSystemVersion) <
            0) {
            QXLog("updater: %s needs a newer system", release->title.c_str());
            continue;
        }
        if (release->compareByBundleVersion(*running) >= 0) break;

        platform::systemLogf("updater: chose %s, newer than the running %s", release->title.c_str(),
                             running->title.c_str());
        if (isAutomaticallyUpdating()) {
            beginDownload();
        } else {
            showUpdatePanel();
        }
        return;
    }

    VEDeduverAlert upToDate;
    upToDate.title = platform::format(localizedString("Your Version of %s is up to date.").c_str(),
                                      running->applicationName.c_str());
    upToDate.message =
        platform::format(localizedString("%s is currently the newest version available.").c_str(),
                         running->title.c_str());
    upToDate.buttons = {localizedString("OK")};
    if (verbose_ && canAskUser()) {
        ui_->runAlert(upToDate);
    } else {
        platform::systemLogf("updater: %s %s", upToDate.title.c_str(), upToDate.message.c_str());
    }
    updateInProgress_ = false;
}

// ---- The offer and the answer ------------------------------------------------

bool VEDeduver::isAutomaticallyUpdating() const {
    // Only the user's own value is consent to fetch without asking.
    auto& prefs = Prefs::preferences();
    return !verbose_ && prefs.hasUserValue(kUpdaterDownloadInBackgroundKey) &&
           Prefs::updaterDownloadInBackground();
}

void VEDeduver::showUpdatePanel() {
    std::shared_ptr<VEDeduverUpdateAlert> alert;
    if (canAskUser() && newestRelease_) {
        std::weak_ptr<VEDeduver> weak = weak_from_this();
        alert = ui_->showUpdateAlert(newestRelease_, [weak](VEDeduverUpdateAlert& a, int choice) {
            if (auto self = weak.lock()) self->updateAlertFinishedWithChoice(a, choice);
        });
    }
    if (!alert) {
        platform::systemLogf(
            "updater: no window to offer %s; answered \"later\" (set "
            "\"updaterDownloadInBackground\" to true to fetch updates without asking)",
            newestRelease_ ? newestRelease_->title.c_str() : "(null)");
        updateInProgress_ = false;
        return;
    }
    updateAlertController_ = std::move(alert);
    verbose_ = true;
}

void VEDeduver::updateAlertFinishedWithChoice(VEDeduverUpdateAlert& alert, int choice) {
    if (&alert != updateAlertController_.get()) return;
    switch (choice) {
        case 0:
            Prefs::setUpdaterSkippedReleaseVersion(std::nullopt);
            beginDownload();
            break;
        case 1:
            updateInProgress_ = false;
            Prefs::setUpdaterSkippedReleaseVersion(std::nullopt);
            break;
        case 2:
            updateInProgress_ = false;
            if (newestRelease_)
                Prefs::setUpdaterSkippedReleaseVersion(newestRelease_->versionString);
            break;
        default:
            throw std::logic_error("Invalid parameter not satisfying: choice 0, 1 or 2");
    }
}

void VEDeduver::showUpdateErrorAlertWithInfo(const std::string& text) {
    if (!verbose_) return;
    VEDeduverAlert alert;
    alert.title = localizedString("Update Error");
    alert.message = text;
    alert.buttons = {localizedString("Cancel")};
    alert.style = VEDeduverAlert::Style::warning;
    runAlert(alert, 0);
}

void VEDeduver::beginDownload() {
    platform::systemLogf("updater: %s is not fetched: this version cannot install updates",
                         newestRelease_ ? newestRelease_->title.c_str() : "(null)");
    abandonUpdate();
}

void VEDeduver::abandonUpdate() { updateInProgress_ = false; }
