// The updater: the check at launch and on demand, the feed request, the
// choice of the release to offer and the user's answer to the offer.
//
// Main queue only (the loader reports there too). One shared instance per
// process (`sharedUpdater`), never freed; tests make their own with
// std::make_shared and inject the bundle, the system version and the clock.
//
// Consent: a launch check runs only when the user's own preferences say
// "shouldCheckForUpdates" true, and a release is fetched without asking only
// when they say "updaterDownloadInBackground" true; a fallback value never
// counts as the user's answer. Without a window nobody is asked: the
// answers come from those preferences and each is logged in one line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEDeduver/KRBundleVerifier.h"
#include "VEDeduver/KRDMGMounter.h"
#include "VEDeduver/KRFileDescriptor.h"
#include "VEDeduver/KRReleaseController.h"
#include "VEDeduver/VEDeduverUserInterface.h"
#include "platform/Bundle.h"

namespace platform {
class FileDownload;
}

// Posted with the updater as object just before the relaunch.
extern const char* const kVEDeduverWillRestartNotification;

class VEDeduver : public KRReleaseControllerDelegate,
                  public KRDMGMounterDelegate,
                  public std::enable_shared_from_this<VEDeduver> {
  public:
    using Date = std::chrono::system_clock::time_point;
    using Clock = std::function<Date()>;

    // Launch checks run at most this often.
    static constexpr std::chrono::seconds kLaunchCheckInterval{43200};

    static VEDeduver& sharedUpdater();
    VEDeduver();

    // The window's port; nullptr (the start) means no window. Not owned:
    // the port outlives the updater's use of it.
    void setUserInterface(VEDeduverUserInterface* ui) { ui_ = ui; }

    // The launch check: at most once in kLaunchCheckInterval (a stored date
    // more than that far ahead of the clock counts as absent); asks once
    // whether to check at launch (the question does not hold the main
    // queue: it returns at once and the answer goes on with the check);
    // stores the date and checks silently.
    void checkForUpdate();
    // The menu action: a check whose outcome the user hears of.
    void checkForUpdates();
    void checkForUpdatesInBackground() { checkForUpdatesAndNotify(false); }
    // Starts a check unless one runs; a user's request during one beeps and
    // brings the running update's window forward.
    void checkForUpdatesAndNotify(bool notify);

    // base + "?APPLICATION=<name>&APP_LANGUAGE=<language>&GZIP=1&" and, when
    // "shouldIncludeSystemInformationForUpdates", "SYS_VERSION=..&" and
    // "APP_VERSION=..&". Values are escaped as RFC 3986 asks (only
    // unreserved characters stay), so "&" or "=" in a value cannot split it.
    std::string urlByAddingParameters(const std::string& base) const;

    // KRReleaseControllerDelegate. Reports of a loader other than the
    // current one (a replaced check) are ignored.
    void releaseControllerDidFinishLoading(KRReleaseController& controller) override;
    void releaseControllerDidFailToLoad(KRReleaseController& controller) override;

    // Offers `newestRelease()`; without a window the offer counts as
    // "later" (idle, nothing stored).
    void showUpdatePanel();
    // The answer to the update alert; ignored unless `alert` is the current
    // one. 0 install, 1 later, 2 skip this version.
    void updateAlertFinishedWithChoice(VEDeduverUpdateAlert& alert, int choice);
    bool isAutomaticallyUpdating() const;
    // "Update Error" with the text, only when `verbose()`; always logged.
    void showUpdateErrorAlertWithInfo(const std::string& text);

    // Fetching the chosen release into the download folder; interactive
    // runs show the progress panel with "Cancel". A build without an update
    // key fetches nothing: it logs and tells a user who asked that it
    // cannot install updates, and the update ends.
    void beginDownload();
    // The panel's "Cancel" during the download.
    void cancelDownload();
    // Back to idle after a failed, cancelled or refused update: no release,
    // the panel closed, and this run's download folder removed.
    void abandonUpdate();

    // This run's private download folder, "<folder>/<unique>", <folder>
    // being this user's private temporary folder "downloadsFolderName()"
    // (platform::privateTemporaryFolder: below $TMPDIR unless another user,
    // a link or a file holds that name there), chosen at every request;
    // both 0700 and this user's own, made with every missing parent; the
    // run's folder is new at its first making, and locked (flock) until
    // the update is abandoned or this process ends. None (logged) when it
    // cannot be made.
    std::optional<std::string> temporaryDownloadDirectory();
    // At start: empties this user's folders "downloadsFolderName()" (in
    // every place platform::privateTemporaryFolder may choose, where it is
    // this user's own folder) of what earlier runs left there, such as an
    // extraction killed part way: everything but the run folders that
    // running programs hold locked. Links are removed, never followed;
    // nothing outside those folders is touched. Any thread.
    static void removeEarlierDownloads();
    // "HalvorixDownloads-<uid>": one per user, so that users who share a
    // temporary folder do not share each other's downloads.
    static std::string downloadsFolderName();
    // The server's suggested file name reduced to a safe base name (no
    // folders, no control characters, at most 255 bytes, "update" when
    // nothing is left), without an extension of exactly "txt".
    static std::string downloadFileName(const std::string& suggested);
    // The panel's text for `progress` bytes of `maxProgress`, such as
    // "42.17 % downloaded."; "" when the length is not known (0 or less).
    static std::string downloadStatusText(double progress, double maxProgress);

    // The download's reports (main queue); a report of a download other
    // than the current one is ignored.
    void downloadDidReceiveResponse(int64_t expectedLength);
    void downloadDidReceiveDataOfLength(size_t length);
    void downloadDidFinish(const std::string& path);
    void downloadDidFailWithError(const std::string& error);
    // Extracts the download (the panel shows "Mounting update...").
    void mountDownload();
    // KRDMGMounterDelegate: automatic runs install at once; interactive ones
    // offer "Install and Relaunch".
    void mounterDidFinish(KRDMGMounter& mounter) override;
    void mounterDidFail(KRDMGMounter& mounter) override;

    // Checks the extracted bundle, replaces the installed one (staged and
    // swapped in; when this user may not write the prefix, with an
    // administrator's authorisation through pkexec if the user is watching,
    // else not at all) and relaunches after this process has ended. Any
    // failure leaves the installed program as it was and tells a user who
    // is watching.
    void installAndRestart();

    // The start-up check for a program started from a mounted image (a
    // read-only loop device or removable medium): offers to copy the
    // installed prefix into the applications folder ("/opt"; with an
    // administrator's authorisation where this user may not write) and to
    // restart from there. Nothing when the program does not run from an installed
    // prefix on such a volume. The program does not call it.
    void handleStartFromDiskImage();
    // Starts the program installed at `prefix` once this process has ended
    // (nothing is removed) and ends this one.
    void performRestartAtPath(const std::string& prefix);

    // The program's arguments without the program name, given to the new
    // version at the relaunch. Set by main.
    static void setLaunchArguments(std::vector<std::string> arguments);
    std::string downloadPath() const { return downloadPath_; }

    KRReleaseRef newestRelease() const { return newestRelease_; }
    bool updateInProgress() const { return updateInProgress_; }
    bool verbose() const { return verbose_; }
    std::shared_ptr<KRReleaseController> releaseController() const { return releaseController_; }

    // The updater's strings table "VEDeduver": the English text is the key
    // and stands for itself while the table has no entry.
    static std::string localizedString(const std::string& key);

    // Tests: the running application's bundle (default the main bundle),
    // the system version (default VERSION_ID of /etc/os-release) and the
    // clock (default the system clock).
    void setBundleForTesting(platform::Bundle bundle) { bundle_ = std::move(bundle); }
    void setSystemVersionForTesting(std::string version) { systemVersion_ = std::move(version); }
    void setClockForTesting(Clock clock) { clock_ = std::move(clock); }
    // Tests: the running program's path (default the executable's, fixed at
    // start-up); it decides the prefix that is updated.
    void setExecutablePathForTesting(std::string path) { executablePath_ = std::move(path); }
    // Tests: the start-from-image check's view of the volume (default
    // VEDeduverExtension::isReadOnlyDiskImageAtPath) and the folder the
    // program is copied into (default "/opt").
    void setDiskImageTestForTesting(std::function<bool(const std::string&)> test) {
        isReadOnlyDiskImage_ = std::move(test);
    }
    void setApplicationsFolderForTesting(std::string folder) {
        applicationsFolder_ = std::move(folder);
    }
    // Tests: the relaunch is reported here instead of started.
    void setRelaunchForTesting(std::function<void(const std::string& prefix)> relaunch) {
        relaunchForTesting_ = std::move(relaunch);
    }

  private:
    const platform::Bundle& bundle() const;
    std::string systemVersion() const;
    std::string preferredLocalization() const;
    bool canAskUser() const { return ui_ && ui_->canAskUser(); }
    // Runs the alert when a window can show it; else logs it in one line and
    // answers `answerWithoutWindow`.
    int runAlert(const VEDeduverAlert& alert, int answerWithoutWindow);
    // Stores `now` as the last check's date and checks silently.
    void startLaunchCheck(Date now);
    void chooseRelease(KRReleaseController& controller);
    // What the new bundle must be: this application's name, a newer build,
    // the build the feed offered.
    KRBundleVerifier::Expectation installExpectation() const;
    // The installation failed before anything was replaced.
    void failInstallation(const std::string& reason);
    // Automatic runs replace only a prefix this user may write; otherwise
    // the administrator's authorisation is asked for.
    bool replaceBundle(const std::string& source, const std::string& prefix,
                       const KRBundleVerifier::Expectation& expectation, bool automatic);
    void relaunch(const std::string& prefix, const std::string& folder);
    // Locks the run's download folder `folder` for this run (kept in
    // downloadFolderLock_); false when another process holds it or it is
    // no longer at that place.
    bool lockDownloadFolder(const std::string& folder);
    // Starts the helper that opens `prefix` after this process (and removes
    // `folder` when not empty), then ends the application.
    void restartAndTerminate(const std::string& prefix, const std::string& folder);

    // The update alert last shown; the status panel comes with the download.
    std::shared_ptr<VEDeduverUpdateAlert> updateAlertController_;
    std::shared_ptr<KRReleaseController> releaseController_;
    std::shared_ptr<VEDeduverStatusPanel> statusPanelController_;
    std::shared_ptr<platform::FileDownload> downloader_;
    std::shared_ptr<KRDMGMounter> mounter_;
    uint64_t downloadGeneration_ = 0;  // tells the current download's reports
    std::string downloadPath_;
    std::string downloadFolderName_;  // the run's <unique>, fixed at the first request
    std::string downloadFolder_;      // the folder made at the last request
    bool madeDownloadFolder_ = false;
    KRFileDescriptor downloadFolderLock_;  // the run's download folder, locked
    double progress_ = 0;
    double maxProgress_ = 0;
    KRReleaseRef newestRelease_;
    bool updateInProgress_ = false;
    bool verbose_ = false;
    bool loggedUnknownSystemVersion_ = false;

    VEDeduverUserInterface* ui_ = nullptr;
    std::optional<platform::Bundle> bundle_;
    std::optional<std::string> systemVersion_;
    Clock clock_;
    std::optional<std::string> executablePath_;
    std::function<void(const std::string& prefix)> relaunchForTesting_;
    std::function<bool(const std::string&)> isReadOnlyDiskImage_;
    std::string applicationsFolder_ = "/opt";
};
