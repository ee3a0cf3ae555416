/*
 * Brings the application up, keeps its status line current and takes it down again. awakeFromNib
 * comes first and makes the context, the local service ID, the player and the speakers;
 * applicationDidFinishLaunching then needs them to set up the databases, the control service, the
 * import and the AirPlay browsing, in that order. From then on, changes of the merged database
 * reach databaseChanged, which recounts songs and artists for the window. Callbacks hold a plain
 * pointer to this object, so the destructor silences their sources and waits for the workers
 * before it releases what they use.
 */
#include "app/WNAppDelegate.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBPersistentContext.h"
#include "OrvelDB/QXKit/QXBundle.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "VEDeduver/VEDeduver.h"
#include "app/WNAirPlaySpeaker.h"
#include "app/WNArtworkRetriever.h"
#include "app/WNCacheFolderLock.h"
#include "app/WNLibraryViews.h"
#include "app/WNLocalizedString.h"
#include "app/WNNotifications.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/ServiceDiscovery.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

namespace {

std::string loginAtHost() { return platform::loginName() + "@" + platform::hostName(); }

}  // namespace

// The callback reads hasSongs_ at each call, so the controller sees the current value. hasSongs_
// is declared after transport_ and is not yet initialised here: the controller's constructor must
// not call it.
WNAppDelegate::WNAppDelegate(WNUserInterfacePort& ui, platform::ServiceDiscovery& discovery)
    : ui_(ui),
      discovery_(discovery),
      transport_(std::make_unique<WNTransportController>(speakerList_, ui_,
                                                         [this] { return hasSongs_; })) {}

WNAppDelegate::~WNAppDelegate() {
    VEDeduver::sharedUpdater().setUserInterface(nullptr);
    // No speaker polls or posts once this object goes.
    if (airPlayStateCollector_) airPlayStateCollector_->stop();
    // Goes before the walk over the speakers, so that no newly found device joins the list while
    // they are being invalidated.
    airPlayBonjourBrowser_.reset();
    for (const auto& speaker : speakerList_.foundSpeakers()) {
        // Speakers are shared and may outlive this object, so each is stopped and an AirPlay
        // player also loses its pointer to the delegate.
        speaker->invalidate();
        if (auto* air = dynamic_cast<WNAirPlaySpeaker*>(speaker.get()))
            air->setPlayerDelegate(nullptr);
    }
    // The observers capture this object, so none may stay registered after it.
    for (auto token : observers_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    if (controlServerRestartTimer_) controlServerRestartTimer_->invalidate();
    stopControlServer();
    for (auto token : preferenceObservers_) platform::Preferences::standard().removeObserver(token);
    if (spotlightAdapter_) spotlightAdapter_->stopSearchQuery();
    // Artwork lookups, pushes and removals use this object's retriever and
    // browser; no new one is queued while this runs on the main queue.
    WNArtworkRetriever::sharedWNArtworkRetriever().stopLookups();
    // Blocks until the queued work has ended, so a slow request to a peer delays the shutdown. The
    // resets below must stay behind it.
    platform::globalQueue().waitIdle();
    audioPlayer_.reset();
    bonjourBrowser_.reset();
    databaseServicePublication_.reset();
    // There is no context when awakeFromNib gave up on the folder lock.
    if (context_) context_->stopServer();
}

void WNAppDelegate::initialize() {
    static std::once_flag once;
    // If the block throws, std::call_once does not count the call as done, and the next call tries
    // again.
    std::call_once(once, [] {
        auto& prefs = platform::Preferences::standard();
        if (!prefs.registerDefaultsFromFile(platform::resourcePath("defaults.plist"))) {
            throw std::logic_error("couldn't find defaults.plist");
        }
        prefs.registerDefaults({{"libraryName", loginAtHost()}});
    });
}

std::string WNAppDelegate::persistentDatabaseFolder() {
    return platform::joinPath(QXBundle::applicationCachesDirectory(platform::Bundle::mainBundle()),
                              "tempDB");
}

bool WNAppDelegate::awakeFromNib(std::string* error) {
    spotlightAdapter_ = std::make_unique<WNSpotlightAdapter>();
    spotlightAdapter_->setDelegate(this);

    if (platform::Preferences::standard().boolForKey("usePersistentStorage")) {
        std::string folder = persistentDatabaseFolder();
        // The folder is wiped below: never while another instance uses it.
        folderLock_ = WNCacheFolderLock::acquire(folder, error);
        // Returns before the folder is touched; the reason is whatever acquire stored in *error.
        if (!folderLock_) return false;
        std::error_code ec;
        // The std::error_code form does not throw, so a folder that is not there yet is no
        // obstacle. Mode 0700 below leaves the new folder to its owner alone.
        std::filesystem::remove_all(folder, ec);
        platform::createDirectories(folder, 0700);
        auto persistent = std::make_shared<ODBPersistentContext>();
        persistent->setBaseDir(folder);
        context_ = persistent;
    } else {
        context_ = std::make_shared<ODBInMemoryContext>();
    }

    // New at every run, and needed by the later steps: setupDatabase publishes the database
    // service under it and the AirPlay players send it as their session ID.
    localServiceID_ = QXString::UUID();
    audioPlayer_ = std::make_unique<WNLocalAudioPlayer>();
    audioPlayer_->setDelegate(this);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kServerNeedsRestartNotification, nullptr,
        [this](const platform::Notification&) { handleRestartControlServerNotification(); }));
    // Also makes the state collector, which applicationDidFinishLaunching starts without testing
    // for null.
    setupSpeakers();
    return true;
}

bool WNAppDelegate::applicationDidFinishLaunching() {
    // Runs on its own; its outcome does not affect the steps below. Queued
    // behind them: the first launch asks the user whether to check, and the
    // database, the service and the import must not wait for the answer.
    VEDeduver::sharedUpdater().setUserInterface(&ui_);
    // What earlier runs left in the download folders goes, off the main queue.
    platform::globalQueue().async([] { VEDeduver::removeEarlierDownloads(); });
    platform::mainQueue().async([] { VEDeduver::sharedUpdater().checkForUpdate(); });
    // The databases come before the control service, which answers from them as soon as it
    // listens.
    if (!setupDatabase()) return false;
    if (!setupControlServer()) {
        platform::systemLog("setupPlaybackController returned NO");
        return false;
    }
    ui_.showStartPage();
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kMusicLocationChangedNotification, nullptr,
        [this](const platform::Notification&) { handleMusicLocationChangedNotification(); }));
    // The settings that decide which files are shared restart the import too
    // (observers run on the setting thread: the restart goes to the main
    // queue, once for changes made together).
    auto& prefs = platform::Preferences::standard();
    for (const char* key :
         {"sharingFolderPath", "shouldRestrictSharing", "excludePaths", "shouldExcludePaths"}) {
        preferenceObservers_.push_back(prefs.addObserver(key, [this](const std::string&) {
            // Example: when two of these settings change together, the first exchange returns
            // false and queues a restart; the second returns true and stops here, as that restart
            // will read both.
            if (musicLocationRestartQueued_->exchange(true)) return;
            // Main queue, as this object's life: a restart queued after it
            // went finds the flag alone and does nothing.
            std::weak_ptr<std::atomic<bool>> queued = musicLocationRestartQueued_;
            platform::mainQueue().async([this, queued] {
                // This object holds the only lasting reference to the flag, so a failed lock means
                // it is gone and `this` must not be used.
                auto flag = queued.lock();
                if (!flag) return;
                *flag = false;
                // The flag is cleared before the restart, not after it, so a setting changed while
                // the restart runs queues another one.
                handleMusicLocationChangedNotification();
            });
        }));
    }
    spotlightAdapter_->searchForSoundFiles();
    airPlayBonjourBrowser_ = std::make_unique<APBonjourBrowser>(discovery_);
    // Set before browsing starts, so that the first devices found already have a receiver.
    airPlayBonjourBrowser_->setDelegate(this);
    airPlayBonjourBrowser_->startBonjourBrowsing();
    airPlayStateCollector_->start();
    return true;
}

void WNAppDelegate::handleMusicLocationChangedNotification() {
    platform::systemLog("music location changed: restarting the import");
    spotlightAdapter_->stopSearchQuery();
    spotlightAdapter_->searchForSoundFiles();
}

bool WNAppDelegate::setupDatabase() {
    if (!context_->insertDatabaseWithName(kWNLocalDatabaseName)) {
        platform::systemLog("Creating Local Database Failed");
        return false;
    }
    local_ = context_->localDatabaseWithName(kWNLocalDatabaseName);
    WNLibraryViews::addLocalViews(*local_);

    if (!context_->insertDatabaseWithName(kWNMergeDatabaseName)) {
        platform::systemLog("Creating Merge Database Failed");
        return false;
    }
    merge_ = context_->localDatabaseWithName(kWNMergeDatabaseName);
    WNLibraryViews::addMergeViews(*merge_);

    dataRetriever_.setLocalMergeDatabase(merge_);
    // Registered for the merged database alone, as changes of the local one do not count for the
    // status line, and before the server starts, so that the first write of a peer is noticed.
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kODBDatabaseChangedNotification, merge_.get(),
        [this](const platform::Notification& n) { databaseChanged(n); }));

    // Peers may write only into the merged database.
    context_->setHTTPWritableDatabaseName(kWNMergeDatabaseName);
    // Must be set before startServerAtPort, which picks the port that the publisher is given.
    context_->setServicePublisher([this](const std::string& type, const std::string& name,
                                         uint16_t port) {
        platform::ServicePublicationCallbacks callbacks;
        // Captures the type by value, because a failure may be reported after the publisher has
        // returned. It is only logged: the server keeps running unannounced.
        callbacks.failed = [type](const platform::NetServiceError& e) {
            platform::systemLogf("could not publish %s: %s", type.c_str(), e.description().c_str());
        };
        // The member keeps the publication alive; the destructor ends it by resetting the pointer.
        databaseServicePublication_ = discovery_.publish(type, name, port, {}, callbacks);
    });
    std::string error;
    // Port 0 lets the system choose a free port, which serverPort then reports.
    if (!context_->startServerAtPort(0, kWNDatabaseServiceName, localServiceID_, &error)) {
        platform::systemLogf("error starting HTTP server %s", error.c_str());
        return false;
    }
    platform::systemLogf("database service on port %u as %s", context_->serverPort(),
                         localServiceID_.c_str());
    return true;
}

// The tests run from the special cases to the general one: 0 songs give an empty line, 1 song
// gives the fixed text whatever the artist count, 12 songs and 1 artist fill one number, and 12
// and 3 give "12 songs from 3 artists" before translation.
std::string WNAppDelegate::statusLineForCounts(uint64_t songs, uint64_t artists) {
    if (songs == 0) return "";
    if (songs == 1) return WNLocalizedString("one song from one artist");
    if (artists == 1) {
        // The translated text is itself the format string, so each translation must keep the %ld
        // fields in number and order; the casts to long match them.
        return platform::format(WNLocalizedString("%ld songs from one artist").c_str(),
                                static_cast<long>(songs));
    }
    return platform::format(WNLocalizedString("%ld songs from %ld artists").c_str(),
                            static_cast<long>(songs), static_cast<long>(artists));
}

void WNAppDelegate::databaseChanged(const platform::Notification& notification) {
    // static_cast checks nothing at run time, so this method may only be given notifications whose
    // object is an ODBDatabase. The dynamic_cast then turns away null and databases of another
    // kind.
    auto* database = static_cast<ODBDatabase*>(notification.object.get());
    auto* local = dynamic_cast<ODBLocalDatabase*>(database);
    if (!local || local->name() != kWNMergeDatabaseName) return;

    ui_.reloadViewOfViewMode(platform::Preferences::standard().integerForKey("mainWindowViewMode"));

    uint64_t songs = 0, artists = 0;
    // Each row counts as one artist and its value as that artist's songs: rows with 3, 5 and 4
    // give 3 artists and 12 songs. Without a result both counts stay 0, which clears the line.
    auto rows =
        local->resultForView(kWNSongByArtistLowercaseView, std::nullopt, std::nullopt, true);
    if (rows) {
        artists = rows->size();
        for (const auto& row : *rows) {
            const auto& v = row.value();
            // The unsigned test comes first because is_number_integer is true for unsigned values
            // too. Zero, negative and non-integer values add no songs, though their row still
            // counts as an artist.
            if (v.is_number_unsigned())
                songs += v.get<uint64_t>();
            else if (v.is_number_integer() && v.get<int64_t>() > 0)
                songs += v.get<int64_t>();
        }
    }
    bottomBarStatusString_ = statusLineForCounts(songs, artists);
    // Updated before the window is told, so that a window asking the transport controller during
    // that call gets the new answer.
    hasSongs_ = songs != 0;
    ui_.bottomBarStatusDidChange(bottomBarStatusString_, hasSongs_);
    QXLogWithLevel(1, "status: %s", bottomBarStatusString_.c_str());
}

std::optional<std::string> WNAppDelegate::databaseIDForRemoteServiceName(
    const std::string& name) const {
    // Worker threads share this map; the result is a copy, so it stays valid after the lock is
    // released.
    std::lock_guard lock(remoteIDsMutex_);
    auto it = databaseIDForRemoteServiceName_.find(name);
    if (it == databaseIDForRemoteServiceName_.end()) return std::nullopt;
    return it->second;
}
