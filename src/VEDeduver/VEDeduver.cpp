/*
 * Takes one update from the check through the offer, download, extraction and replacement of the
 * installed bundle to the relaunch; it also offers to copy a program started from a disk image. A
 * check enters through checkForUpdatesAndNotify, and the release controller, the download, the
 * mounter and the alerts then report back through callbacks, each starting the next step.
 * updateInProgress_ admits one run at a time and has to be cleared on every path that gives up,
 * for which abandonUpdate is the common cleanup. verbose_ tells an attended run from a quiet one
 * and decides whether errors are shown and whether isAutomaticallyUpdating can hold. Late reports
 * are dropped by comparing the sender with the current object or, for downloads, by
 * downloadGeneration_.
 */
#include "VEDeduver/VEDeduver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXException.h"
#include "OrvelDB/QXKit/QXFileManagerSecurity.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXMacOSXVersion.h"
#include "OrvelDB/QXKit/QXString.h"
#include "VEDeduver/KRBundleInstaller.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "VEDeduver/KRRelauncher.h"
#include "VEDeduver/KRVersion.h"
#include "VEDeduver/QXUpdaterPreferencesManager.h"
#include "VEDeduver/VEDeduverExtension.h"
#include "platform/FileDownload.h"
#include "platform/FileTree.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/PrivateFolder.h"
#include "platform/RunLoop.h"
#include "platform/StringsTable.h"
#include "platform/SystemLog.h"

namespace {

using Prefs = QXUpdaterPreferencesManager;

// Reserved characters are escaped too, because an "&" or "=" inside a value would otherwise end
// the parameter early in urlByAddingParameters.
std::string escapeValue(const std::string& value) {
    return QXString::stringByAddingURLPercentEscapesIncludingReservedCharacters(value);
}

// Formats in UTC. The "?" stays when gmtime_r cannot represent the date, and 40 bytes hold even
// the longest year an int can give, so strftime does not run out of room.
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
    // Searching backwards finds the last "@" before the path, so a password that itself contains
    // an "@" is hidden whole.
    size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + "***@" + url.substr(at + 1);
}

// The language part of a locale name ("de_DE.UTF-8" -> "de").
std::string languageOf(const char* locale) {
    // A null pointer is treated like an empty name, since a std::string must not be built from
    // null.
    std::string l = locale ? locale : "";
    auto cut = l.find_first_of("_.@:");
    if (cut != std::string::npos) l.resize(cut);
    // "C" and "POSIX" name no language. "C.UTF-8" is first cut to "C" and then becomes empty,
    // which preferredLocalization skips.
    return l == "C" || l == "POSIX" ? "" : l;
}

// setLaunchArguments writes the list and restartAndTerminate copies it, both under this lock.
std::mutex launchArgumentsMutex;
std::vector<std::string> launchArguments;  // guarded by launchArgumentsMutex

// A build number as an integer; none when it is not one.
std::optional<long long> buildNumber(const std::string& s) {
    // At most 18 digits are let through: the largest such number is below the limit of long long,
    // about 9.22e18, so std::stoll cannot throw. Signs, spaces and dots are refused, so "412"
    // gives 412 and "4.1.2" gives none.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(s);
}

// The first folder named `name` below `folder`, depth first, not entering
// links or a top-level "Applications".
std::optional<std::string> findBundle(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    // One error code serves the whole walk. Any error ends the search, and the caller sees the
    // same empty result as for a bundle that is not there.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries directly in `folder` have depth 0. Anything deeper than 64 is neither compared
        // nor entered, which bounds the walk through an oddly nested download.
        if (it.depth() > 64) {
            it.disable_recursion_pending();
            continue;
        }
        // symlink_status describes the link itself, so a link that carries the wanted name is not
        // a directory here and is never returned.
        auto status = it->symlink_status(ec);
        if (ec) break;
        std::string entry = it->path().filename().string();
        // The depth test matters: an "Applications" folder further down is searched like any
        // other.
        if (it.depth() == 0 && entry == "Applications") {
            it.disable_recursion_pending();
            continue;
        }
        // A folder is compared before it is entered, so a matching bundle wins over a folder of
        // the same name nested inside it. The order among siblings is whatever the file system
        // gives.
        if (entry == name && fs::is_directory(status)) return it->path().string();
    }
    return std::nullopt;
}

}  // namespace

const char* const kVEDeduverWillRestartNotification = "updaterWillRestartNotification";

// Ends the program the same way restartAndTerminate does when there is no user interface.
void VEDeduverUserInterface::terminateApplication() { platform::stopMainLoop(); }

// Replaces the whole list. The arguments are kept for the new process that restartAndTerminate has
// started.
void VEDeduver::setLaunchArguments(std::vector<std::string> arguments) {
    std::lock_guard<std::mutex> lock(launchArgumentsMutex);
    launchArguments = std::move(arguments);
}

VEDeduver& VEDeduver::sharedUpdater() {
    // The object is held by a shared_ptr because weak_from_this and shared_from_this need an
    // owner. The pointer to it is never deleted, so the updater is not destroyed during static
    // destruction while callbacks may still refer to it.
    static auto* shared = new std::shared_ptr<VEDeduver>(std::make_shared<VEDeduver>());
    return **shared;
}

// The time is read through a callable so that it can be replaced; the launch check interval is
// measured with it.
VEDeduver::VEDeduver() : clock_([] { return std::chrono::system_clock::now(); }) {}

std::string VEDeduver::localizedString(const std::string& key) {
    return platform::localizedStringFromTable(key, "VEDeduver");
}

// The bundle queries here all go through this method, so a replacement bundle changes name,
// version and localisation together.
const platform::Bundle& VEDeduver::bundle() const {
    return bundle_ ? *bundle_ : platform::Bundle::mainBundle();
}

std::string VEDeduver::systemVersion() const {
    return systemVersion_ ? *systemVersion_ : QXMacOSXVersion::versionID();
}

std::string VEDeduver::preferredLocalization() const {
    // The bundle's "<name>.lproj" folders against the user's languages.
    std::string languages;
    // The first variable that is set and not empty decides alone. If none of its languages has a
    // folder, the later variables are not tried.
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(var); v && *v) {
            languages = v;
            break;
        }
    }
    std::error_code ec;
    size_t start = 0;
    // Walks the colon-separated list. For "de_DE:fr" the first piece ends at 5 and gives "de";
    // without a "de.lproj" folder, start becomes 6 and "fr" is tried. For the last piece colon is
    // npos, and the huge length is clamped by substr to the end of the string.
    while (start <= languages.size() && !languages.empty()) {
        size_t colon = languages.find(':', start);
        std::string language = languageOf(languages.substr(start, colon - start).c_str());
        // An empty language is skipped, since it would otherwise look for a folder named just
        // ".lproj". An error from is_directory counts as no folder.
        if (!language.empty() &&
            std::filesystem::is_directory(
                std::filesystem::path(bundle().path()) / (language + ".lproj"), ec)) {
            return language;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Returned without looking for a matching folder, so the feed's language parameter always has
    // a value.
    return "English";
}

// Returns the index of the chosen button. Without a window answerWithoutWindow is returned as it
// is; the range test only protects the lookup of the button's text for the log. With buttons "Copy
// and Restart" and "Continue", a 1 logs "Continue" and returns 1.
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
    // The interval is tested before the stored answer, so a recent check also holds back the
    // launch question. With 12 hours, a date 3 hours ahead gives a difference of -3 hours and
    // counts as recent, while one 13 hours ahead takes the first branch and goes on to check.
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
    // Three cases follow: no answer yet leads to the question, a stored true starts the check, and
    // a stored false ends here without touching the check date.
    std::optional<bool> check = Prefs::checkForUpdates();
    if (!check) {
        // Nothing is stored in this case, so the question is still open at the next start.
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
        // Asked without holding the main queue: the launch goes on (the
        // import, the library in the window) while the question waits.
        std::weak_ptr<VEDeduver> weak = weak_from_this();
        // Button 0 is "Yes"; any other answer is stored as a refusal. The clock is read again
        // because the answer may come long after `now` was taken, and the weak pointer lets the
        // updater go away while the question is open.
        ui_->askAlert(question, [weak](int answer) {
            auto self = weak.lock();
            if (!self) return;
            Prefs::setCheckForUpdates(answer == 0);
            if (answer == 0) self->startLaunchCheck(self->clock_());
        });
        return;
    }
    if (*check) startLaunchCheck(now);
}

void VEDeduver::startLaunchCheck(Date now) {
    // The date is stored before the fetch, so a launch check that fails also counts and is not
    // repeated until the interval has passed. A check through checkForUpdates does not move this
    // date.
    Prefs::setLastVersionCheckDate(now);
    checkForUpdatesInBackground();
}

void VEDeduver::checkForUpdates() { checkForUpdatesAndNotify(true); }

void VEDeduver::checkForUpdatesAndNotify(bool notify) {
    // A second request never starts a second run, since both would share the download folder, the
    // release and the panels. A quiet request just ends; an attended one brings the running update
    // to the front.
    if (updateInProgress_) {
        if (!notify) return;
        if (ui_) ui_->beep();
        // The panel comes back also when it was closed: the download goes
        // on behind it, and its buttons are the only way to install or
        // cancel.
        if (statusPanelController_) {
            // The status panel is tried first because it belongs to the later stage: the offer's
            // controller is still held after the user has accepted it.
            statusPanelController_->bringToFront();
        } else if (updateAlertController_ && updateAlertController_->isVisible()) {
            updateAlertController_->bringToFront();
        } else {
            showUpdateErrorAlertWithInfo(localizedString("An update is already running."));
        }
        return;
    }
    // Has to be set before the address is read, since showUpdateErrorAlertWithInfo below stays
    // silent unless verbose_ is true.
    verbose_ = notify;
    auto base = Prefs::updateURL();
    if (!base) {
        platform::systemLog("updater: no update URL set");
        showUpdateErrorAlertWithInfo(localizedString(
            "An error occurred while downloading the update information. Please try again later."));
        return;
    }
    // Set once an address is known, so the early return above needs no cleanup. From here each way
    // out of the run has to clear it, or later checks would be refused as already running.
    updateInProgress_ = true;
    // The controller is stored before the fetch begins because its reports are accepted only when
    // they come from the object in releaseController_.
    releaseController_ = KRReleaseController::releaseController();
    releaseController_->setDelegate(weak_from_this());
    std::string url = urlByAddingParameters(*base);
    platform::systemLogf("updater: checking for updates at %s", withoutUserInfo(url).c_str());
    releaseController_->fetchReleasesFromURL(url);
}

std::string VEDeduver::urlByAddingParameters(const std::string& base) const {
    // Each parameter brings its own closing "&", the last one too. With the name "Abc", the
    // language "de" and no system information, the base is followed by
    // "?APPLICATION=Abc&APP_LANGUAGE=de&GZIP=1&".
    std::string url = QXString::stringByAddingURLPercentEscapes(base) + "?";
    std::string name = QXBundle::bundleDisplayName(bundle()).value_or("");
    if (!name.empty()) url += "APPLICATION=" + escapeValue(name) + "&";
    url += "APP_LANGUAGE=" + escapeValue(preferredLocalization()) + "&";
    url += "GZIP=1&";
    // The versions of the system and the program are sent only when this preference is on, and a
    // value that is empty leaves its parameter out altogether.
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
    // A later check replaces releaseController_, and a report from the earlier controller must not
    // end the newer run.
    if (&controller != releaseController_.get()) return;
    platform::systemLogf("updater: could not check for updates: %s", controller.error().c_str());
    showUpdateErrorAlertWithInfo(localizedString(
        "An error occurred while downloading the update information. Please try again later."));
    updateInProgress_ = false;
}

void VEDeduver::releaseControllerDidFinishLoading(KRReleaseController& controller) {
    if (&controller != releaseController_.get()) return;
    // An exception from reading or comparing releases ends the run here. Were it to leave with
    // updateInProgress_ still set, no later check could start in this process.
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
    // The running program is described as a release too, so that both sides can be compared by the
    // same methods. Its minimum system is then overwritten with the actual system, which turns the
    // comparison below into "does this system suffice".
    auto running = KRRelease::releaseFromBundle(bundle());
    std::string system = systemVersion();
    running->minSystemVersion = KRVersion::components(system);
    // A system that names no version (a rolling distribution without
    // VERSION_ID) would otherwise rank below every release that names one,
    // for ever: its releases are not held back.
    bool systemKnown = system.find_first_of("0123456789") != std::string::npos;
    if (!systemKnown && !loggedUnknownSystemVersion_) {
        platform::systemLogf(
            "updater: the system version is not known (\"%s\"); releases are not held back "
            "for the system they need",
            system.c_str());
        loggedUnknownSystemVersion_ = true;
    }
    // Read once before the loop; it is applied to quiet checks only.
    auto skipped = Prefs::updaterSkippedReleaseVersion();
    // The running version string decides whether beta releases are among the candidates.
    bool betas = KRReleaseController::shouldCheckForBetaReleases(running->versionString);

    // The loop relies on newest-first order, both for ending at a skipped release and for the
    // break at one that is not newer. newestRelease_ moves along with it, so at a choice it holds
    // the chosen release, which the offer and the download then use.
    for (const auto& release : controller.sortedReleases(betas)) {
        newestRelease_ = release;
        // Without a version string the release could not be remembered as skipped, so the next
        // older one is considered instead.
        if (release->versionString.empty()) {
            platform::systemLogf("ERROR could not extract a version string from release %s",
                                 release->description().c_str());
            continue;
        }
        // A skipped release ends the whole check rather than falling back to an older one. With
        // 3.2 and 3.1 on offer, 3.0 running and 3.2 skipped, a quiet check stops at 3.2 and does
        // not offer 3.1; an attended check offers 3.2 again.
        if (!verbose_ && skipped && release->versionString == *skipped) {
            platform::systemLogf("updater: %s is newest, and the user skipped it",
                                 release->title.c_str());
            updateInProgress_ = false;
            return;
        }
        // A release that needs a newer system is passed over, not treated as the end, because an
        // older one may still be newer than the running program and fit this system.
        if (systemKnown && KRVersion::compareComponents(running->minSystemVersion,
                                                        release->minSystemVersion) < 0) {
            QXLog("updater: %s needs a newer system", release->title.c_str());
            continue;
        }
        // The comparison ranks newer releases first: it is negative when the release is newer than
        // the running one. Zero or more means the same build or an older one, and the rest of the
        // sorted list cannot be newer either.
        if (release->compareByBundleVersion(*running) >= 0) break;

        platform::systemLogf("updater: chose %s, newer than the running %s", release->title.c_str(),
                             running->title.c_str());
        // Both branches return with the run still going: the download or the offer now decides
        // when updateInProgress_ is cleared.
        if (isAutomaticallyUpdating()) {
            beginDownload();
        } else {
            showUpdatePanel();
        }
        return;
    }

    // Reached after the break and also when the list runs out, for example because every newer
    // release needs a newer system.
    VEDeduverAlert upToDate;
    upToDate.title = platform::format(localizedString("Your Version of %s is up to date.").c_str(),
                                      running->applicationName.c_str());
    upToDate.message =
        platform::format(localizedString("%s is currently the newest version available.").c_str(),
                         running->title.c_str());
    upToDate.buttons = {localizedString("OK")};
    // A quiet check writes the result to the log instead of opening an alert nobody asked for.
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
    // `alert` stays null when there is no window, no release or no alert from the interface, and
    // all three end the run as "later". The answer is matched against updateAlertController_,
    // which is set only after showUpdateAlert returns, so it has to arrive after that.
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
    // Once an offer is on screen the run is attended, even if a launch check began it. Later
    // errors are shown, isAutomaticallyUpdating is false, and installing waits for the button in
    // the status panel.
    verbose_ = true;
}

void VEDeduver::updateAlertFinishedWithChoice(VEDeduverUpdateAlert& alert, int choice) {
    // An answer from an alert that has since been replaced must not act on the present release.
    if (&alert != updateAlertController_.get()) return;
    switch (choice) {
        // Accepting also forgets an earlier skip. updateInProgress_ stays set because the download
        // continues the same run.
        case 0:
            Prefs::setUpdaterSkippedReleaseVersion(std::nullopt);
            beginDownload();
            break;
        // "Later" clears the skipped version as well, so the next launch check that is due offers
        // the release again.
        case 1:
            updateInProgress_ = false;
            Prefs::setUpdaterSkippedReleaseVersion(std::nullopt);
            break;
        // Stores the version string that chooseRelease compares in quiet checks. A newer release
        // has another string and is offered as usual.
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
    // A quiet run returns before runAlert, so the text is not logged from here either; the callers
    // log the cause themselves where there is one.
    if (!verbose_) return;
    VEDeduverAlert alert;
    alert.title = localizedString("Update Error");
    alert.message = text;
    alert.buttons = {localizedString("Cancel")};
    alert.style = VEDeduverAlert::Style::warning;
    runAlert(alert, 0);
}

// ---- Download ----------------------------------------------------------------

std::string VEDeduver::downloadsFolderName() {
    // The user id in the name keeps users of a shared temporary folder apart.
    return "HalvorixDownloads-" + std::to_string(::geteuid());
}

std::optional<std::string> VEDeduver::temporaryDownloadDirectory() {
    // The run's folder keeps its name; the folder of ours that holds it is
    // chosen at every request, since another user may take its name in a
    // shared temporary folder at any time. A program starting meanwhile
    // takes a folder that is not locked for an earlier run's leftover: one
    // it took the moment it was made, before the lock, is made again under
    // another name.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The name is cleared only when the lock is lost, so a second download in the same process
        // uses the same name again, even after abandonUpdate removed the folder.
        if (downloadFolderName_.empty()) downloadFolderName_ = QXString::UUID();
        auto folder = platform::privateTemporarySubfolder(downloadsFolderName(),
                                                          downloadFolderName_, madeDownloadFolder_);
        if (!folder) return std::nullopt;
        downloadFolder_ = *folder;
        // Marks the folder as ours to delete: abandonUpdate removes downloadFolder_ only while
        // this is true.
        madeDownloadFolder_ = true;
        if (lockDownloadFolder(*folder)) return folder;
        downloadFolderName_.clear();
        madeDownloadFolder_ = false;
    }
    platform::systemLogf("ERROR could not lock the download folder %s", downloadFolder_.c_str());
    return std::nullopt;
}

bool VEDeduver::lockDownloadFolder(const std::string& folder) {
    // Compares device and inode of the open folder with what the path names now. lstat does not
    // follow links, so a link put in its place does not match.
    auto sameFolder = [&folder](int fd) {
        struct stat held {};
        struct stat there {};
        return ::fstat(fd, &held) == 0 && ::lstat(folder.c_str(), &there) == 0 &&
               held.st_dev == there.st_dev && held.st_ino == there.st_ino;
    };
    // A lock already held is reused only while the path still leads to the locked folder; after a
    // replacement the new folder needs its own lock.
    if (downloadFolderLock_.valid() && sameFolder(downloadFolderLock_.get())) return true;
    // O_CLOEXEC matters for the lock as well: a flock belongs to the open file description, so a
    // child program that inherited it would keep the folder locked after this process has ended.
    KRFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    // Where the file system has no locks, the folder is used unlocked: the
    // start-up removal leaves what it cannot lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    // Still the folder at that place, not one removed before the lock.
    if (!sameFolder(fd.get())) return false;
    // The lock lasts as long as this descriptor is open, so it is kept in a member until
    // abandonUpdate gives it up.
    downloadFolderLock_ = std::move(fd);
    return true;
}

void VEDeduver::removeEarlierDownloads() {
    for (const auto& place : platform::privateTemporaryFolderPlaces(downloadsFolderName())) {
        // Only a folder of this user's own, never through a link.
        KRFileDescriptor folder(
            ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The owner is read from the open descriptor rather than the path, so the folder checked
        // is the one that is listed and emptied below.
        struct stat st {};
        if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        std::vector<std::string> names;
        if (!KRFileDescriptor::listFolder(folder.get(), names)) continue;
        size_t removed = 0;
        for (const auto& name : names) {
            // A run folder that a running program holds is locked: it stays,
            // and so does one that cannot be locked. Anything else there is
            // left over.
            KRFileDescriptor run(::openat(folder.get(), name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A file or a link does not open as a directory, leaves `run` invalid and goes
            // straight to removal. For a folder, a failed lock means it stays.
            if (run.valid() && ::flock(run.get(), LOCK_EX | LOCK_NB) != 0) continue;
            // The lock just taken is held until the end of this pass. A program that tries to use
            // the same folder during the removal finds it locked, and its lockDownloadFolder
            // fails, so it picks another name.
            if (platform::removeTreeAt(folder.get(), name)) {
                ++removed;
            } else {
                platform::systemLogf("updater: could not remove %s/%s", place.c_str(),
                                     name.c_str());
            }
        }
        if (removed > 0) {
            platform::systemLogf("updater: removed %zu leftovers of earlier runs from %s", removed,
                                 place.c_str());
        }
    }
}

std::string VEDeduver::downloadFileName(const std::string& suggested) {
    // Keeps only what follows the last slash or backslash, so a suggested name cannot lead out of
    // the download folder: "a/b\c.dmg" becomes "c.dmg".
    std::string name = suggested.substr(
        suggested.find_last_of("/\\") == std::string::npos ? 0 : suggested.find_last_of("/\\") + 1);
    std::string clean;
    // Control characters are dropped and bytes from 0x80 up are kept, so UTF-8 names survive. The
    // cast is needed because such bytes are negative where char is signed and would fail the first
    // test.
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
    // One trailing ".txt" is taken off, so "x.dmg.txt" becomes "x.dmg". A name that is just ".txt"
    // has its dot at 0 and stays, since nothing would be left of it.
    size_t dot = clean.rfind('.');
    if (dot != std::string::npos && dot > 0 && clean.compare(dot, std::string::npos, ".txt") == 0)
        clean.resize(dot);
    // File names are commonly limited to 255 bytes. The extension is kept when it has at most 32
    // bytes with its dot; a longer one is cut like the rest of the name.
    if (clean.size() > 255) {
        dot = clean.rfind('.');
        std::string extension =
            dot != std::string::npos && clean.size() - dot <= 32 ? clean.substr(dot) : "";
        // For a 300-byte name ending in ".dmg", keep starts at 251 and the result has 255 bytes.
        // If the first byte dropped is a UTF-8 continuation byte, keep moves back to the start of
        // that character, so none is cut in half.
        size_t keep = 255 - extension.size();
        while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xc0) == 0x80) --keep;
        clean = clean.substr(0, keep) + extension;
    }
    // "." and ".." name folders and an empty name names nothing, so a fixed name stands in for all
    // three.
    if (clean.empty() || clean == "." || clean == "..") return "update";
    return clean;
}

void VEDeduver::beginDownload() {
    if (!KRBundleVerifier::builtInKey()) {
        // Nothing is fetched that could never be installed.
        platform::systemLogf(
            "updater: this build cannot install updates (it has no update key, or its key is "
            "refused); "
            "%s is not downloaded",
            newestRelease_ ? newestRelease_->title.c_str() : "the release");
        // Comes after the log line because it releases newestRelease_, whose title is logged.
        abandonUpdate();
        showUpdateErrorAlertWithInfo(localizedString(
            "This build cannot install updates. Please install the new version by hand."));
        return;
    }
    statusPanelController_.reset();
    // An automatic download shows no panel, and its absence later tells mounterDidFinish to
    // install without waiting for a button.
    if (!isAutomaticallyUpdating() && canAskUser()) {
        statusPanelController_ = ui_->showStatusPanel();
        if (statusPanelController_) {
            // This object owns the panel and the panel holds the button's callback, so a strong
            // pointer here would keep both alive for ever.
            std::weak_ptr<VEDeduver> weak = weak_from_this();
            statusPanelController_->beginAction(localizedString("Downloading update..."), 0, "");
            statusPanelController_->setButton(
                localizedString("Cancel"),
                [weak] {
                    if (auto self = weak.lock()) self->cancelDownload();
                },
                false);
        }
    }
    // Gives this download its own number. If it is 1 and the update is abandoned, the counter goes
    // to 2 and the next download gets 3, so a late report carrying 1 matches nothing.
    uint64_t generation = ++downloadGeneration_;
    progress_ = 0;
    maxProgress_ = 0;
    // Both failures before the transfer take the same way out as a failed transfer: cleanup, log
    // line and alert in downloadDidFailWithError.
    if (!newestRelease_ || !newestRelease_->fileURL) {
        downloadDidFailWithError("the release has no download address");
        return;
    }
    auto folder = temporaryDownloadDirectory();
    if (!folder) {
        downloadDidFailWithError("no folder for the download");
        return;
    }
    platform::systemLogf("updater: downloading %s from %s", newestRelease_->title.c_str(),
                         withoutUserInfo(*newestRelease_->fileURL).c_str());
    std::weak_ptr<VEDeduver> weak = weak_from_this();
    // Reports of a download that is no longer the current one are dropped.
    auto current = [weak, generation]() -> std::shared_ptr<VEDeduver> {
        auto self = weak.lock();
        return self && self->downloadGeneration_ == generation ? self : nullptr;
    };
    platform::FileDownloadCallbacks callbacks;
    callbacks.didReceiveResponse = [current](int64_t length) {
        if (auto self = current()) self->downloadDidReceiveResponse(length);
    };
    callbacks.didReceiveDataOfLength = [current](size_t length) {
        if (auto self = current()) self->downloadDidReceiveDataOfLength(length);
    };
    callbacks.didFinish = [current](const std::string& path) {
        if (auto self = current()) self->downloadDidFinish(path);
    };
    callbacks.didFail = [current](const std::string& error) {
        if (auto self = current()) self->downloadDidFailWithError(error);
    };
    // The file name is settled by downloadFileName, so a name suggested from outside passes its
    // rules before a file is made.
    downloader_ = platform::FileDownload::start(*newestRelease_->fileURL, *folder,
                                                &VEDeduver::downloadFileName, callbacks);
}

void VEDeduver::cancelDownload() {
    // Cancelled and released first, then abandonUpdate clears the rest of the run. No alert
    // follows, since the user asked for this.
    if (downloader_) downloader_->cancel();
    downloader_.reset();
    platform::systemLog("updater: the download was cancelled");
    abandonUpdate();
}

void VEDeduver::downloadDidReceiveResponse(int64_t expectedLength) {
    // An unknown or zero length becomes -1, which downloadStatusText recognises as having no
    // percentage.
    maxProgress_ = expectedLength > 0 ? static_cast<double>(expectedLength) : -1;
    if (statusPanelController_) statusPanelController_->setMaxProgress(maxProgress_);
}

void VEDeduver::downloadDidReceiveDataOfLength(size_t length) {
    // Each report carries only the newly arrived bytes, so they are added up here, also when no
    // panel is shown.
    progress_ += static_cast<double>(length);
    if (!statusPanelController_) return;
    statusPanelController_->setProgress(progress_);
    std::string text = downloadStatusText(progress_, maxProgress_);
    if (!text.empty()) statusPanelController_->setStatusText(text);
}

// For 512 of 2048 bytes the text begins with "25.00 % ", followed by the localised word. An empty
// result tells the caller to leave the status text as it is.
std::string VEDeduver::downloadStatusText(double progress, double maxProgress) {
    // Without a known length there is no percentage (the bar runs busy).
    if (!(maxProgress > 0)) return "";
    return platform::format("%.2lf %% ", progress / maxProgress * 100.0) +
           localizedString("downloaded.");
}

void VEDeduver::downloadDidFinish(const std::string& path) {
    downloader_.reset();
    downloadPath_ = path;
    platform::systemLogf("updater: downloaded %s", path.c_str());
    mountDownload();
}

void VEDeduver::downloadDidFailWithError(const std::string& error) {
    // The run is cleaned up before the alert, so updateInProgress_ is already false while the
    // message is on screen.
    downloader_.reset();
    abandonUpdate();
    platform::systemLogf("ERROR download:didFailWithError: %s", error.c_str());
    showUpdateErrorAlertWithInfo(
        localizedString("An error occurred while downloading the update. Please try again later."));
}

void VEDeduver::mountDownload() {
    if (statusPanelController_) {
        statusPanelController_->beginAction(localizedString("Mounting update..."), 0, "");
        statusPanelController_->setProgress(1);
    }
    mounter_ = std::make_shared<KRDMGMounter>();
    mounter_->setDelegate(weak_from_this());
    // beginDownload already refused to start without a key; it is asked for again here because the
    // mounter needs the key itself.
    auto key = KRBundleVerifier::builtInKey();
    if (!key) {
        // Nothing is extracted that could never be installed.
        platform::systemLog("ERROR could not extract the update: no update key built in");
        // The failure report reaches mounterDidFail, which resets mounter_. The local copy keeps
        // the mounter alive until its own method has returned.
        auto mounter = mounter_;
        mounter->performMounterDidFailDelegateSelector();
        return;
    }
    mounter_->mountPath(downloadPath_, *key, installExpectation());
}

KRBundleVerifier::Expectation VEDeduver::installExpectation() const {
    // Describes what the new bundle is to be checked against. A running build that is not a plain
    // number counts as 0, while a release build that is not one leaves its field empty.
    KRBundleVerifier::Expectation expectation;
    expectation.name = QXBundle::bundleName(bundle()).value_or("");
    expectation.runningBuild =
        buildNumber(QXBundle::bundleVersion(bundle()).value_or("")).value_or(0);
    if (newestRelease_) expectation.releaseBuild = buildNumber(newestRelease_->bundleVersion);
    return expectation;
}

void VEDeduver::mounterDidFinish(KRDMGMounter& mounter) {
    // abandonUpdate resets mounter_, so a mounter that finishes after a cancel is ignored here.
    if (&mounter != mounter_.get()) return;
    mounter_.reset();
    // With nobody to press a button the installation follows at once; otherwise the run waits in
    // the panel, with updateInProgress_ still set.
    if (isAutomaticallyUpdating() || !statusPanelController_) {
        installAndRestart();
        return;
    }
    std::weak_ptr<VEDeduver> weak = weak_from_this();
    statusPanelController_->beginAction(localizedString("Ready to install"), 1, "");
    statusPanelController_->setProgress(1);
    statusPanelController_->setButton(
        localizedString("Install and Relaunch"),
        [weak] {
            if (auto self = weak.lock()) self->installAndRestart();
        },
        true);
    // A panel closed during the download shows again, without the keyboard
    // focus (a Return meant for another window must not install).
    statusPanelController_->show();
    if (ui_) ui_->requestUserAttention();
}

void VEDeduver::mounterDidFail(KRDMGMounter& mounter) {
    if (&mounter != mounter_.get()) return;
    mounter_.reset();
    showUpdateErrorAlertWithInfo(
        localizedString("An error occurred while mounting the update. Please try again later."));
    abandonUpdate();
}

// ---- Installation and relaunch -------------------------------------------------

void VEDeduver::failInstallation(const std::string& reason) {
    platform::systemLogf("ERROR in installAndRestart: %s", reason.c_str());
    showUpdateErrorAlertWithInfo(
        localizedString("An error occurred while installing. Please try again later."));
    abandonUpdate();
}

void VEDeduver::installAndRestart() {
    // Read once, so that the replacement and the final question follow the same mode.
    bool automatic = isAutomaticallyUpdating();
    std::string folder = downloadFolder_;
    if (statusPanelController_) {
        statusPanelController_->beginAction(localizedString("Installing update..."), 0, "");
        // The button is disabled before pending events are processed; a click already queued could
        // otherwise start a second installation. Processing them lets the panel show its new text
        // before the copying begins.
        statusPanelController_->setButtonEnabled(false);
        if (ui_) ui_->processPendingEvents();
    }
    std::string source, prefix;
    KRBundleVerifier::Expectation expectation;
    // Finding the bundle and reading its data may throw. The handler ends the run, since an
    // exception leaving here would keep updateInProgress_ set.
    try {
        auto name = QXBundle::bundleName(bundle());
        // The new bundle is sought under the running bundle's own name, so a download whose folder
        // is named differently is not found. An empty name is excluded before the search.
        auto found = name && !name->empty() ? findBundle(folder, *name) : std::nullopt;
        if (!found) {
            // Neither case can be mended by waiting: the update ends here.
            platform::systemLog("ERROR: No CFBundleName found.");
            showUpdateErrorAlertWithInfo(
                localizedString("An error occurred while installing. Please try again later."));
            abandonUpdate();
            return;
        }
        source = *found;
        std::string exe = executablePath_ ? *executablePath_ : platform::executablePath();
        auto installed = KRBundleInstaller::installedPrefix(exe);
        std::string why;
        if (!installed) {
            failInstallation("this program does not run from an installed prefix (" + exe + ")");
            return;
        }
        prefix = *installed;
        // `why` is filled in by the check and becomes the logged reason.
        if (!KRBundleInstaller::isSelfContained(prefix, why)) {
            failInstallation(why);
            return;
        }
        if (!KRBundleVerifier::builtInKey()) {
            failInstallation("no update key built in");
            return;
        }
        // The extracted bundle was checked when it was extracted (off the
        // main queue); the installation checks its own copy again.
        expectation = installExpectation();
    } catch (const std::exception& e) {
        platform::systemLogf("ERROR in installAndRestart: %s", e.what());
        QXException::logStackTrace(e);
        showUpdateErrorAlertWithInfo(
            localizedString("An error occurred while installing. Please try again later."));
        abandonUpdate();
        return;
    }

    // From here the installed program is changed. On failure an automatic run tells the user
    // nothing, and both modes discard the download.
    if (!replaceBundle(source, prefix, expectation, automatic)) {
        if (!automatic) {
            showUpdateErrorAlertWithInfo(
                localizedString("You do not have permission to write to the application's "
                                "directory. Are you running off a disk image?"));
        }
        abandonUpdate();
        return;
    }
    // newestRelease_ is still set here because abandonUpdate runs only on the failing paths.
    platform::systemLogf("updater: installed %s into %s",
                         newestRelease_ ? newestRelease_->title.c_str() : "the update",
                         prefix.c_str());

    if (automatic) {
        std::string display = QXBundle::bundleDisplayName(bundle()).value_or("");
        VEDeduverAlert question;
        question.title = platform::format(
            localizedString("A new version of %s has been installed").c_str(), display.c_str());
        question.message = platform::format(
            localizedString("%s has been installed and will be ready to use next time %s starts! "
                            "Would you like to relaunch now?")
                .c_str(),
            newestRelease_ ? newestRelease_->title.c_str() : "", display.c_str());
        // Button 0 relaunches. Choosing "later" returns with updateInProgress_ still set, so this
        // process starts no further update over the one just installed.
        question.buttons = {localizedString("Relaunch Now"), localizedString("Relaunch Later")};
        // Without a window the user agreed to updates in the background, so
        // the new version starts at once.
        if (runAlert(question, 0) != 0) return;  // the new version runs from the next start
    }
    relaunch(prefix, folder);
}

bool VEDeduver::replaceBundle(const std::string& source, const std::string& prefix,
                              const KRBundleVerifier::Expectation& expectation, bool automatic) {
    std::string reason;
    bool ok;
    // A prefix this user can write is replaced in this process. `ok` is set in this branch and in
    // the privileged one; the middle branch returns instead.
    if (KRBundleInstaller::canReplaceDirectly(prefix)) {
        auto key = KRBundleVerifier::builtInKey();
        // Without a key nothing is installed, because the && stops before installBundle.
        ok = key && KRBundleInstaller::installBundle(source, prefix, *key, expectation, reason);
    } else if (automatic) {
        // Nobody asked for this update just now: a password dialog must not
        // appear out of nowhere. The menu's check can install it.
        platform::systemLogf(
            "updater: %s is not writable by this user; the update in the background is "
            "abandoned",
            prefix.c_str());
        // The caller sees an ordinary failure, shows no alert in automatic mode and cleans up.
        return false;
    } else {
        // The installed program's own install mode, run as administrator,
        // copies and checks the bundle again with its own key.
        platform::systemLogf(
            "updater: %s is not writable; asking for an administrator's "
            "authorisation to install",
            prefix.c_str());
        // Takes the prefix before the source, the reverse of installBundle. Both are strings, so
        // the compiler would not notice a swap.
        ok = KRBundleInstaller::runPrivilegedInstall(prefix, source, reason);
    }
    if (!ok) {
        platform::systemLogf("ERROR in installAndRestart: could not replace %s: %s", prefix.c_str(),
                             reason.c_str());
    }
    return ok;
}

void VEDeduver::relaunch(const std::string& prefix, const std::string& folder) {
    // Posted before the helper is started, so observers can act while this program is still
    // running. shared_from_this needs the object to be owned by a shared_ptr.
    platform::NotificationCenter::defaultCenter().postNow(
        platform::Notification{kVEDeduverWillRestartNotification, shared_from_this(), {}});
    restartAndTerminate(prefix, folder);
}

void VEDeduver::restartAndTerminate(const std::string& prefix, const std::string& folder) {
    // The test hook takes the place of the helper process only; the program is still told to
    // terminate below.
    if (relaunchForTesting_) {
        relaunchForTesting_(prefix);
    } else {
        std::vector<std::string> arguments;
        {
            // The list is copied in a small scope so that the lock is not held while the helper is
            // started.
            std::lock_guard<std::mutex> lock(launchArgumentsMutex);
            arguments = launchArguments;
        }
        std::string reason;
        pid_t helper = KRRelauncher::relaunch(prefix, folder, arguments, reason);
        // A failed helper does not keep the old version running: termination follows either way,
        // and the user has to start the new version.
        if (helper < 0) {
            platform::systemLogf("ERROR could not relaunch: %s; the new version starts next time",
                                 reason.c_str());
        } else {
            platform::systemLogf("will relaunch %s/bin/wavenest through helper %d", prefix.c_str(),
                                 static_cast<int>(helper));
        }
    }
    if (ui_) {
        ui_->terminateApplication();
    } else {
        platform::stopMainLoop();
    }
}

void VEDeduver::abandonUpdate() {
    // Raised before the cancel, so that a report caused by cancelling already belongs to an
    // outdated download. The whole method can run in any state and more than once, since each step
    // allows for what is not there.
    ++downloadGeneration_;
    if (downloader_) downloader_->cancel();
    downloader_.reset();
    // With mounter_ empty, a report from an extraction still under way fails the comparison in
    // mounterDidFinish and mounterDidFail.
    mounter_.reset();
    newestRelease_.reset();
    if (statusPanelController_) statusPanelController_->close();
    statusPanelController_.reset();
    updateInProgress_ = false;
    // What this run downloaded is of no further use; the folder is private
    // and made again by the next download.
    if (madeDownloadFolder_) {
        // A removal that fails is not reported; what remains can go with removeEarlierDownloads,
        // once the lock is free. The flag is needed because downloadFolder_ keeps its old path
        // afterwards.
        std::error_code ec;
        std::filesystem::remove_all(downloadFolder_, ec);
        madeDownloadFolder_ = false;
    }
    // Given up only after the folder is gone, so a program starting meanwhile does not begin
    // removing the same folder.
    downloadFolderLock_ = KRFileDescriptor();
}

// ---- Started from a mounted image ------------------------------------------------

void VEDeduver::handleStartFromDiskImage() {
    std::string exe = executablePath_ ? *executablePath_ : platform::executablePath();
    auto prefix = KRBundleInstaller::installedPrefix(exe);
    // A program that does not run from an installed prefix has nothing that could be copied as a
    // whole, so no question is asked.
    if (!prefix) return;
    bool onImage = isReadOnlyDiskImage_ ? isReadOnlyDiskImage_(*prefix)
                                        : VEDeduverExtension::isReadOnlyDiskImageAtPath(*prefix);
    if (!onImage) return;
    platform::systemLog("is running from disk image");
    VEDeduverAlert question;
    question.title = localizedString("Running from Disk Image");
    question.message = platform::format(
        localizedString("You are about to start %s from a disk image. If you intend to use it "
                        "regularly, we recommend that you copy the application to your hard "
                        "drives 'Applications' directory.")
            .c_str(),
        QXBundle::bundleDisplayName(bundle()).value_or("").c_str());
    question.buttons = {localizedString("Copy and Restart"), localizedString("Continue")};
    // Without a window nobody agreed to a copy.
    if (runAlert(question, 1) != 0) return;

    // The copy keeps the last part of the prefix: "/Volumes/Image/Abc" with an applications folder
    // of "/Applications" gives "/Applications/Abc".
    std::string destination =
        platform::joinPath(applicationsFolder_, std::filesystem::path(*prefix).filename().string());
    platform::systemLogf("will copy myself to %s", destination.c_str());
    // With an administrator's authorisation where this user may not write.
    bool copied = QXFileManager::copyPathWithAuthentication(*prefix, destination);
    // After a failed copy the program simply goes on running from the image.
    if (!copied) {
        VEDeduverAlert failed;
        failed.title = localizedString("Update Error");
        failed.message =
            localizedString("You do not have permission to write to the /Applications directory.");
        failed.buttons = {localizedString("Continue")};
        failed.style = VEDeduverAlert::Style::warning;
        runAlert(failed, 0);
        platform::systemLogf("could not copy myself to %s", destination.c_str());
        return;
    }
    platform::systemLogf("will restart at %s", destination.c_str());
    performRestartAtPath(destination);
}

// The empty folder means there is no download for the helper to be told about. Unlike relaunch,
// this posts no restart notification.
void VEDeduver::performRestartAtPath(const std::string& prefix) { restartAndTerminate(prefix, ""); }
