// The application delegate: the start-up sequence, the two databases and
// their views, the status line, the import pass, the peer handling and the
// answers of the control service. The window (or WNNoWindowPort) is told of
// changes through the UI port.
//
// Threads: every operation runs on the main queue unless its comment says
// otherwise. Peer requests, pushes and removals run on the global queue;
// `databaseIDForRemoteServiceName_` is the only state they share, under its
// own lock. The control service's own queue reads only immutable fields,
// the databases (which lock for themselves), `playlistOriginTitle_` under
// its lock, and copies of the speaker list with their AirPlay players'
// guarded records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXMediaKit/AirPlay/APBonjourBrowser.h"
#include "app/CoverImageCacheDelegateProtocol.h"
#include "app/WNAirPlayStateCollector.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNControlServer.h"
#include "app/WNDataRetriever.h"
#include "app/WNLocalAudioPlayer.h"
#include "app/WNSpeakerList.h"
#include "app/WNSpotlightAdapter.h"
#include "app/WNTransportController.h"
#include "app/WNUserInterfacePort.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"

class ODBLocalContext;
class ODBLocalDatabase;
class WNCacheFolderLock;
namespace platform {
class ServicePublication;
class ServiceDiscovery;
class Timer;
}  // namespace platform

class WNAppDelegate : public WNSpotlightAdapterDelegate,
                      public WNBonjourBrowserDelegate,
                      public WNControlServerDelegate,
                      public WNLocalAudioPlayerDelegate,
                      public WNSpeakerListDelegate,
                      public APBonjourBrowserDelegate,
                      public CoverImageCacheDelegateProtocol {
  public:
    explicit WNAppDelegate(WNUserInterfacePort& ui, platform::ServiceDiscovery& discovery =
                                                        platform::ServiceDiscovery::shared());
    ~WNAppDelegate() override;

    // Registers the fallback preferences (once): the bundled defaults.plist
    // with "libraryName" set to "<login>@<host>". Throws std::logic_error
    // "couldn't find defaults.plist" when the resource is missing.
    static void initialize();

    // The set-up that follows loading the window: the database context
    // (SQLite files in <cache>/wavenest/tempDB, wiped first, when
    // `usePersistentStorage` is set; else in memory), the local service ID,
    // the importer and the notification observers. False, with the reason
    // in *error, when the process must not go on: another instance holds the
    // persistent database folder.
    bool awakeFromNib(std::string* error);

    // The start-up sequence; false when it ended early (logged).
    bool applicationDidFinishLaunching();

    // Creates both databases and their views, wires the retriever and the
    // change observer and starts the database service. False (logged) when
    // a step failed.
    bool setupDatabase();

    // Status line and view reload after the merged database changed.
    void databaseChanged(const platform::Notification& notification);

    // The status-line text for these counts (looked up in the strings table).
    static std::string statusLineForCounts(uint64_t songs, uint64_t artists);

    // The folder of the SQLite files.
    static std::string persistentDatabaseFolder();

    // ---- Import pass (WNSpotlightAdapterDelegate) ----
    void spotlightAdapterWillStartProcessingFoundFiles(WNSpotlightAdapter& adapter) override;
    void spotlightAdapterDidFindSong(WNSpotlightAdapter& adapter,
                                     const nlohmann::json& song) override;
    void spotlightAdapterDidEndProcessingFoundFiles(WNSpotlightAdapter& adapter) override;
    void deleteSongWithPathFromDatabase(const std::string& path);
    // Number of passes ended so far (tests, harness log line).
    uint64_t importPassCount() const { return importPassCount_; }

    // ---- Peers (WNBonjourBrowserDelegate) ----
    void bonjourBrowserFoundDatabaseService(WNBonjourBrowser* browser,
                                            const platform::NetServiceRef& service) override;
    void bonjourBrowserFoundControlService(WNBonjourBrowser* browser,
                                           const platform::NetServiceRef& service) override;
    void bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser* browser,
                                                const platform::NetServiceRef& service) override;
    void bonjourBrowserDidRemoveControlService(WNBonjourBrowser* browser,
                                               const platform::NetServiceRef& service) override;
    // Starts browsing for peers (once), then pushes to every peer found.
    void startPeerDiscoveryIfNeeded();
    // Asks for a push of the local database into the peer's merge (see
    // pushToPeer); with sendAllTargetLacks, from the start of the change log
    // (only what the peer's revisions show it lacks travels). Any thread.
    void replicateToRemoteInstanceWithNetService(const platform::NetServiceRef& service,
                                                 bool sendAllTargetLacks = false);
    // Main queue: pushes to every database service found so far.
    void replicateToAllRemoteInstances();
    // Main queue: asks for the removal of the vanished peer's songs.
    void removeDataFromDisappearedNetService(const platform::NetServiceRef& service);
    // When this instance removed the songs of the peer `name` and they are
    // not whole again, asks for them to be fetched back from the peer's
    // "wavenest-local" once a database service of that name is listed and
    // resolved again. The peer may not push them again: it may have
    // compared with this instance's merged database before they were
    // removed, or never have seen this instance lose sight of it. Any
    // thread.
    void fetchSongsOfReturnedPeer(const std::string& name);

    // Called on the worker thread before each job of a peer runs ("push",
    // "removal", "fetch"), for tests that put events in a given order.
    void setPeerJobHookForTesting(
        std::function<void(const std::string& name, const std::string& job)> hook);
    // Peers whose work is queued or running (a record is kept for a peer
    // while it has work, or songs to fetch back).
    size_t peerRecordCountForTesting() const;

    // ---- Control service (WNAppDelegateControlServer.cpp) ----
    // Publishes the control service with the current "libraryName" and
    // "isAvailableAsSpeaker", on the port it had before when that is free
    // (true at once when it runs already). False (logged) when it cannot
    // listen.
    bool setupControlServer();
    // Withdraws and stops the control service; nothing when there is none.
    void stopControlServer();
    // Observer of kServerNeedsRestartNotification: stops the service now and
    // publishes it again about a second later (peers miss a withdrawal
    // followed at once by a new publication). Restarts asked for meanwhile
    // are folded into that one.
    void handleRestartControlServerNotification();
    WNControlServer* controlServer() const { return controlServer_.get(); }

    // Any thread: the song of this instance whose file may be served for
    // `songID`: a document of the local database made by this instance, an
    // absolute path without "." or ".." inside the shared folders and not
    // excluded, an MP3 or MPEG-4 audio name, found as a song by the latest
    // import pass; its file identity is the one that pass read (the server
    // checks the file it opens against it). None otherwise (logged at
    // level 1 with the reason).
    std::shared_ptr<Song> localSongForServingWithID(const std::string& songID) const;

    // WNControlServerDelegate.
    void controlServerConnectionReceivedPauseRequest() override;
    void controlServerConnectionReceivedResumeRequest() override;
    void controlServerConnectionReceivedNextRequest() override;
    void controlServerConnectionReceivedPrevRequest() override;
    std::shared_ptr<Song> controlServerConnectionReceivedRequestForSongWithID(
        const std::string& songID) override;
    nlohmann::json controlServerConnectionReceivedStateRequest() override;
    std::optional<nlohmann::json> controlServerConnectionReceivedAirStateRequest() override;
    void controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(
        const std::optional<std::string>& serviceName) override;
    std::optional<std::string> controlServerConnectionReceivedArtworkRequestForSongWithID(
        const std::optional<std::string>& songID) override;
    void controlServerConnectionReceivedPutStateRequest(const nlohmann::json& record) override;
    void controlServerConnectionReceivedPutPlaylistRequest(
        const std::vector<std::shared_ptr<Song>>& songs,
        const std::optional<std::string>& origin) override;

    // Any thread: the library name of whoever sent the playing playlist.
    std::optional<std::string> playlistOriginTitle() const;
    void setPlaylistOriginTitle(std::optional<std::string> title);
    // Main queue: stops the import's query and starts it again, so that a new
    // folder scope and new exclusions apply. Runs for
    // kMusicLocationChangedNotification (WNNotifications.h) and when
    // "sharingFolderPath", "shouldRestrictSharing", "excludePaths" or
    // "shouldExcludePaths" change.
    void handleMusicLocationChangedNotification();

    // ---- Opened files (WNAppDelegateOpenFile.cpp) ----
    // Keeps `path` (absolute, or relative to the working folder) as the file
    // to open and plays it at once when the databases exist; else it waits
    // for the first import pass. Always true.
    bool applicationOpenFile(const std::string& path);
    // The files of one request (a command line, one call of the session
    // bus's Open), each as applicationOpenFile takes it, except that the
    // files the database lacks are reported together: one "Open File
    // Failed" alert naming the first kWNOpenFailedNamesShown of them and
    // how many more. Always true.
    bool applicationOpenFiles(const std::vector<std::string>& paths);
    static constexpr size_t kWNOpenFailedNamesShown = 5;
    // Plays the file to open on the selected speaker when it is in the local
    // database, else shows "Open File Failed"; then forgets it. Nothing while
    // no file waits or no speaker is there yet (the file keeps waiting). Runs
    // at the end of every import pass too.
    void openLocalSoundFile();
    // "Open File Failed" naming these files (see applicationOpenFiles).
    void showOpenFileFailedAlert(const std::vector<std::string>& paths);
    const std::optional<std::string>& localSoundFileToOpen() const { return localSoundFileToOpen_; }
    // The playlist entry of a song document: the lower-case artist, album
    // and title as the library views key them ("unknown artist" ... for a
    // file without tags), so every receiving player can resolve it.
    static std::shared_ptr<Song> songProxyForDocument(const nlohmann::json& document);

    // ---- The audio player's questions (WNLocalAudioPlayerDelegate) ----
    // The browser's address of that control service; none before browsing.
    std::optional<std::string> audioPlayerURLStringForControlServiceWithID(
        WNAbstractLocalPlayer& player, const std::string& serviceID) override;
    // This instance's copy of the song, else a random one.
    std::shared_ptr<Song> audioPlayerConcreteSongForSongProxy(
        WNAbstractLocalPlayer& player, const std::shared_ptr<Song>& proxy) override;
    std::shared_ptr<Song> randomSongProxyForAudioPlayer(WNAbstractLocalPlayer& player) override;
    // Plays the proxy's song (this instance's copy when it has one) on the
    // own player; nothing when the library has no such song.
    void playSongProxy(const std::shared_ptr<Song>& proxy);
    // Tells every other instance that this one now drives the device
    // (WNAppDelegateAirPlay.cpp).
    void audioPlayerBroadcastAirPlayMasterForAirPlayService(
        WNAbstractLocalPlayer& player, const platform::NetServiceRef& service) override;

    // ---- Speakers and transport (WNAppDelegateSpeakers.cpp) ----
    // The speaker list and the transport model, wired to the UI port, the
    // browser's address choice and the speaker-state and space-bar
    // notifications. Called by awakeFromNib.
    void setupSpeakers();
    WNSpeakerList& speakerList() { return speakerList_; }
    // Exists from construction on: the window's views send what the user
    // plays to it (the selected speaker).
    WNTransportController& transport() { return *transport_; }
    // The once-a-second collection of every instance's AirPlay states, made
    // by setupSpeakers and started by applicationDidFinishLaunching.
    WNAirPlayStateCollector& airPlayStateCollector() { return *airPlayStateCollector_; }
    // WNSpeakerListDelegate: the own speaker ends the start page (the
    // stored view mode is shown) and plays a file that waited for it; every
    // change goes to the UI port.
    void speakerListOwnSpeakerAppeared(WNSpeakerList& list) override;
    void speakerListDidChange(WNSpeakerList& list) override;
    // An AirPlay device's speaker: its player asks this object and sends
    // the local service ID as its session ID.
    void speakerListDidMakeAirPlaySpeaker(WNSpeakerList& list,
                                          const WNSpeakerRef& speaker) override;
    // APBonjourBrowserDelegate: AirPlay devices come and go in the speaker
    // list like control services.
    void airplayBonjourBrowserDidFindNewService(APBonjourBrowser* browser,
                                                const platform::NetServiceRef& service) override;
    void airplayBonjourBrowserDidRemoveService(APBonjourBrowser* browser,
                                               const platform::NetServiceRef& service) override;
    // Made and started by applicationDidFinishLaunching.
    APBonjourBrowser* airPlayBonjourBrowser() { return airPlayBonjourBrowser_.get(); }

    // CoverImageCacheDelegateProtocol: the data retriever, the Bonjour
    // browser (none before the first import pass ends) and the local
    // service ID.
    WNDataRetriever& dataRetrieverForCoverImageCache(WNCoverImageCache&) override {
        return dataRetriever_;
    }
    WNBonjourBrowser* bonjourBrowserForCoverImageCache(WNCoverImageCache&) override {
        return bonjourBrowser_.get();
    }
    std::string localServiceIDForCoverImageCache(WNCoverImageCache&) override {
        return localServiceID_;
    }

    // ---- Accessors ----
    // The instance's own player, made by awakeFromNib.
    WNLocalAudioPlayer* audioPlayer() { return audioPlayer_.get(); }
    const std::string& localServiceID() const { return localServiceID_; }
    std::shared_ptr<ODBLocalContext> orvelDBContext() const { return context_; }
    std::shared_ptr<ODBLocalDatabase> localDatabase() const { return local_; }
    std::shared_ptr<ODBLocalDatabase> mergeDatabase() const { return merge_; }
    WNDataRetriever& dataRetriever() { return dataRetriever_; }
    WNSpotlightAdapter& spotlightAdapter() { return *spotlightAdapter_; }
    WNBonjourBrowser* bonjourBrowser() { return bonjourBrowser_.get(); }
    const std::string& bottomBarStatusString() const { return bottomBarStatusString_; }
    bool hasSongs() const { return hasSongs_; }
    std::optional<std::string> databaseIDForRemoteServiceName(const std::string& name) const;

  private:
    // Any thread: the browser lists another database service of the name
    // of `gone` (the peer came back).
    bool isDatabaseServiceBack(const platform::NetServiceRef& gone) const;
    // The work to do with one peer, and what this instance did to its songs
    // in the merged database. Each job is asked for once however often it
    // is asked while pending; a peer's jobs run one at a time (a removal
    // first, then a fetch, then a push) on a worker of the global queue, and
    // at most kMaxPeerWorkers peers have one at once. So a peer that
    // vanishes and returns over and over, or answers slowly, holds one
    // thread at most, and a slow peer delays only its own exchanges.
    struct PeerWork {
        // Removed when the peer vanished, and not fetched back whole since.
        bool removed = false;
        // Removals asked for so far: a fetch begun before the latest one
        // leaves `removed` as it is.
        uint64_t removals = 0;
        // Pending jobs: the vanished service of a removal, a fetch, the
        // service of a push.
        platform::NetServiceRef removalOf;
        bool fetchPending = false;
        platform::NetServiceRef pushTo;
        bool pushEverything = false;
        // A worker runs this peer's jobs or it waits for one.
        bool queued = false;
        // A fetch that could not read everything is asked again after
        // `retryPause`, which doubles up to kMaxFetchRetryPause.
        bool retryScheduled = false;
        std::chrono::milliseconds retryPause{0};

        bool hasJob() const { return removalOf || fetchPending || pushTo; }
    };
    static constexpr size_t kMaxPeerWorkers = 32;
    static constexpr std::chrono::milliseconds kFirstFetchRetryPause{2000};
    static constexpr std::chrono::milliseconds kMaxFetchRetryPause{120000};
    // Under remoteIDsMutex_: hands the peer's record a worker when it has a
    // job and none yet.
    void schedulePeerWork(const std::string& name, PeerWork& work);
    // Under remoteIDsMutex_: forgets the record when it holds nothing to
    // do or to remember.
    void forgetIdlePeer(std::map<std::string, PeerWork>::iterator it);
    // Global queue: runs the jobs of `name`, then of the peers waiting for
    // a worker.
    void runPeerWork(std::string name);
    // Global queue, one job of a peer at a time.
    void pushToPeer(const platform::NetServiceRef& service, bool sendAllTargetLacks);
    void removeSongsOfVanishedPeer(const std::string& name,
                                   const platform::NetServiceRef& vanished);
    void fetchSongsBack(const std::string& name);

    WNUserInterfacePort& ui_;
    platform::ServiceDiscovery& discovery_;
    std::unique_ptr<WNCacheFolderLock> folderLock_;
    std::shared_ptr<ODBLocalContext> context_;
    std::shared_ptr<ODBLocalDatabase> local_;
    std::shared_ptr<ODBLocalDatabase> merge_;
    std::string localServiceID_;
    WNDataRetriever dataRetriever_;
    std::unique_ptr<WNSpotlightAdapter> spotlightAdapter_;
    std::unique_ptr<WNBonjourBrowser> bonjourBrowser_;
    std::unique_ptr<WNLocalAudioPlayer> audioPlayer_;
    std::unique_ptr<platform::ServicePublication> databaseServicePublication_;
    std::vector<platform::NotificationCenter::Token> observers_;
    std::vector<platform::Preferences::Token> preferenceObservers_;
    // Set from any thread while a restart of the import is queued.
    std::shared_ptr<std::atomic<bool>> musicLocationRestartQueued_ =
        std::make_shared<std::atomic<bool>>(false);

    WNSpeakerList speakerList_;
    std::unique_ptr<APBonjourBrowser> airPlayBonjourBrowser_;
    std::unique_ptr<WNTransportController> transport_;
    std::unique_ptr<WNAirPlayStateCollector> airPlayStateCollector_;

    std::string bottomBarStatusString_;
    bool hasSongs_ = false;

    // Paths stored but not yet seen in the running pass; none between passes.
    std::optional<std::set<std::string>> pathsOfSongsToUpdate_;
    // Path -> the file read for it, of the songs found by the running pass
    // (main queue; none between passes) and by the latest finished one
    // (read on the control queue; guarded by indexedFilesMutex_). Kept in
    // memory only: stored documents and what peers receive stay as they
    // are, and every launch's first pass finds the files again.
    std::optional<std::map<std::string, Song::FileIdentity>> filesOfRunningPass_;
    mutable std::mutex indexedFilesMutex_;
    std::map<std::string, Song::FileIdentity> indexedFiles_;
    uint64_t importPassCount_ = 0;
    std::optional<std::string> localSoundFileToOpen_;
    // While applicationOpenFiles runs: the paths of the files not found so
    // far, reported together when it ends.
    std::optional<std::vector<std::string>> filesNotFoundInRequest_;

    // ---- Local player's part of the control answers ----
    // Any thread: the local player's state record.
    nlohmann::json localPlayerStateDictionary() const;

    std::unique_ptr<WNControlServer> controlServer_;
    uint16_t lastControlServerPort_ = 0;
    // The own control service as listed on 127.0.0.1 when no mDNS daemon
    // runs (none otherwise); updateLoopbackControlService gives it the
    // running service's port and TXT record. Main queue.
    platform::NetServiceRef loopbackControlService_;
    void updateLoopbackControlService();
    std::shared_ptr<platform::Timer> controlServerRestartTimer_;
    mutable std::mutex playlistOriginMutex_;
    std::optional<std::string> playlistOriginTitle_;  // guarded by playlistOriginMutex_

    mutable std::mutex remoteIDsMutex_;
    std::map<std::string, std::string>
        databaseIDForRemoteServiceName_;             // guarded by remoteIDsMutex_
    std::map<std::string, PeerWork> peerWork_;       // guarded by remoteIDsMutex_
    std::deque<std::string> peersWaitingForWorker_;  // guarded by remoteIDsMutex_
    size_t peerWorkers_ = 0;                         // guarded by remoteIDsMutex_
    std::function<void(const std::string&, const std::string&)>
        peerJobHook_;  // guarded by remoteIDsMutex_
    // Main-queue tasks queued from other threads hold a weak reference: none
    // runs after this object went.
    std::shared_ptr<WNAppDelegate*> self_ = std::make_shared<WNAppDelegate*>(this);
};
