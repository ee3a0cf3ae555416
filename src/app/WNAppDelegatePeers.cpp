// Sharing libraries by push: each peer's merged database gets this
// instance's local database; a vanished peer's songs leave the own merged
// database.
#include <arpa/inet.h>

#include <algorithm>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNAppDelegate.h"
#include "app/WNLibraryViews.h"
#include "platform/NetService.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

void WNAppDelegate::startPeerDiscoveryIfNeeded() {
    if (bonjourBrowser_) return;
    bonjourBrowser_ = std::make_unique<WNBonjourBrowser>(discovery_);
    bonjourBrowser_->setDelegate(this);
    bonjourBrowser_->setLocalServiceID(localServiceID_);
    bonjourBrowser_->startBonjourBrowsing();
    // Without an mDNS daemon nothing reports the own control service: it is
    // listed as found on loopback, so the window leaves its start page,
    // plays (and opened files play) on this machine and finds the own
    // songs' covers.
    if (!discovery_.isAvailable() && controlServer_) {
        loopbackControlService_ = std::make_shared<platform::NetService>(
            localServiceID_, std::string(kWNControlServiceName) + ".", "local.");
        updateLoopbackControlService();
        platform::systemLog("no service discovery: only this instance's own speaker is listed");
        bonjourBrowser_->addControlServiceFoundWithoutDiscovery(loopbackControlService_);
    }
}

void WNAppDelegate::updateLoopbackControlService() {
    if (!loopbackControlService_ || !controlServer_) return;
    auto& prefs = platform::Preferences::standard();
    loopbackControlService_->setAddresses(
        {{platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), controlServer_->port()), 1}});
    loopbackControlService_->setPort(controlServer_->port());
    loopbackControlService_->setTXTRecord(WNControlServer::TXTRecordForLibrary(
        prefs.stringForKey("libraryName"), prefs.boolForKey("isAvailableAsSpeaker")));
}

void WNAppDelegate::bonjourBrowserFoundDatabaseService(WNBonjourBrowser*,
                                                       const platform::NetServiceRef& service) {
    // Found anew, the peer may have dropped this instance's songs while its
    // service was gone (a restarted mDNS daemon, a short outage): compare
    // with everything it holds instead of trusting the checkpoint.
    replicateToRemoteInstanceWithNetService(service, true);
    // And this instance may have dropped the peer's.
    fetchSongsOfReturnedPeer(service->name());
}

void WNAppDelegate::bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser*,
                                                           const platform::NetServiceRef& service) {
    removeDataFromDisappearedNetService(service);
}

void WNAppDelegate::bonjourBrowserFoundControlService(WNBonjourBrowser*,
                                                      const platform::NetServiceRef& service) {
    speakerList_.foundControlService(service);
}

void WNAppDelegate::bonjourBrowserDidRemoveControlService(WNBonjourBrowser*,
                                                          const platform::NetServiceRef& service) {
    speakerList_.removedControlService(service);
}

void WNAppDelegate::replicateToRemoteInstanceWithNetService(const platform::NetServiceRef& service,
                                                            bool sendAllTargetLacks) {
    if (!service) return;
    std::lock_guard lock(remoteIDsMutex_);
    PeerWork& work = peerWork_[service->name()];
    // The latest service object of the name: the one a push reaches.
    work.pushTo = service;
    work.pushEverything = work.pushEverything || sendAllTargetLacks;
    schedulePeerWork(service->name(), work);
}

void WNAppDelegate::replicateToAllRemoteInstances() {
    if (!bonjourBrowser_) return;
    for (const auto& service : bonjourBrowser_->foundDatabaseServices()) {
        replicateToRemoteInstanceWithNetService(service);
        // A fetch of a returned peer's songs that failed is tried again.
        fetchSongsOfReturnedPeer(service->name());
    }
}

void WNAppDelegate::removeDataFromDisappearedNetService(const platform::NetServiceRef& service) {
    std::lock_guard lock(remoteIDsMutex_);
    PeerWork& work = peerWork_[service->name()];
    ++work.removals;
    work.removalOf = service;
    schedulePeerWork(service->name(), work);
}

void WNAppDelegate::fetchSongsOfReturnedPeer(const std::string& name) {
    std::lock_guard lock(remoteIDsMutex_);
    // Read without making a record: a peer whose songs were never removed
    // has none.
    auto it = peerWork_.find(name);
    if (it == peerWork_.end() || !it->second.removed) return;
    it->second.fetchPending = true;
    schedulePeerWork(name, it->second);
}

void WNAppDelegate::setPeerJobHookForTesting(
    std::function<void(const std::string& name, const std::string& job)> hook) {
    std::lock_guard lock(remoteIDsMutex_);
    peerJobHook_ = std::move(hook);
}

size_t WNAppDelegate::peerRecordCountForTesting() const {
    std::lock_guard lock(remoteIDsMutex_);
    return peerWork_.size();
}

void WNAppDelegate::schedulePeerWork(const std::string& name, PeerWork& work) {
    if (work.queued || !work.hasJob()) return;
    work.queued = true;
    if (peerWorkers_ >= kMaxPeerWorkers) {
        // Waits for a worker, not on a thread.
        peersWaitingForWorker_.push_back(name);
        return;
    }
    ++peerWorkers_;
    platform::globalQueue().async([this, name] { runPeerWork(name); });
}

void WNAppDelegate::forgetIdlePeer(std::map<std::string, PeerWork>::iterator it) {
    const PeerWork& work = it->second;
    if (!work.queued && !work.hasJob() && !work.removed && !work.retryScheduled)
        peerWork_.erase(it);
}

void WNAppDelegate::runPeerWork(std::string name) {
    enum class Job { push, removal, fetch };
    for (;;) {
        Job job = Job::push;
        platform::NetServiceRef service;
        bool everything = false;
        std::function<void(const std::string&, const std::string&)> hook;
        {
            std::lock_guard lock(remoteIDsMutex_);
            auto it = peerWork_.find(name);
            if (it == peerWork_.end() || !it->second.hasJob()) {
                if (it != peerWork_.end()) {
                    it->second.queued = false;
                    forgetIdlePeer(it);
                }
                // The worker goes on with a peer that waits for one.
                if (peersWaitingForWorker_.empty()) {
                    --peerWorkers_;
                    return;
                }
                name = std::move(peersWaitingForWorker_.front());
                peersWaitingForWorker_.pop_front();
                continue;
            }
            PeerWork& work = it->second;
            if (work.removalOf) {
                job = Job::removal;
                service = std::move(work.removalOf);
                work.removalOf = nullptr;
            } else if (work.fetchPending) {
                job = Job::fetch;
                work.fetchPending = false;
            } else {
                job = Job::push;
                service = std::move(work.pushTo);
                work.pushTo = nullptr;
                everything = std::exchange(work.pushEverything, false);
            }
            hook = peerJobHook_;
        }
        static const char* const kJobNames[] = {"push", "removal", "fetch"};
        if (hook) hook(name, kJobNames[static_cast<int>(job)]);
        try {
            switch (job) {
                case Job::push:
                    pushToPeer(service, everything);
                    break;
                case Job::removal:
                    removeSongsOfVanishedPeer(name, service);
                    break;
                case Job::fetch:
                    fetchSongsBack(name);
                    break;
            }
        } catch (const std::exception& e) {
            platform::systemLogf("work with peer %s failed: %s", name.c_str(), e.what());
        } catch (...) {
            platform::systemLogf("work with peer %s failed", name.c_str());
        }
        // A peer with more to do lets one that waits for a worker go first.
        std::lock_guard lock(remoteIDsMutex_);
        auto it = peerWork_.find(name);
        if (it != peerWork_.end() && it->second.hasJob() && !peersWaitingForWorker_.empty()) {
            peersWaitingForWorker_.push_back(name);
            name = std::move(peersWaitingForWorker_.front());
            peersWaitingForWorker_.pop_front();
        }
    }
}

void WNAppDelegate::pushToPeer(const platform::NetServiceRef& service, bool sendAllTargetLacks) {
    if (!service || service->addresses().empty() || !bonjourBrowser_) return;
    // Skip what vanished meanwhile; the browser's list is read under its
    // own lock.
    auto current = bonjourBrowser_->foundDatabaseServices();
    if (std::find(current.begin(), current.end(), service) == current.end()) return;
    // The address on a subnet this machine shares, not merely the first one
    // that resolved (that may be unreachable from here).
    auto base = bonjourBrowser_->URLStringForService(service);
    if (!base) return;
    auto context = ODBRemoteContext::remoteContextWithURLString(*base);
    auto remote = context->databaseWithName(kWNMergeDatabaseName);
    if (!remote) {
        platform::systemLogf("could not replicate to remote merge database from service:%s",
                             service->name().c_str());
        return;
    }
    std::string remoteID = remote->databaseID();
    if (!remoteID.empty()) {
        std::lock_guard lock(remoteIDsMutex_);
        databaseIDForRemoteServiceName_[service->name()] = remoteID;
    }
    // Not by clearing the checkpoint first: a push still running (the one
    // of the first sighting) may set it again meanwhile.
    bool ok = local_->replicateToTargetDatabase(*remote, sendAllTargetLacks);
    QXLogWithLevel(1, "push to %s at %s: %s", service->name().c_str(), base->c_str(),
                   ok ? "done" : "failed");
}

bool WNAppDelegate::isDatabaseServiceBack(const platform::NetServiceRef& gone) const {
    if (!bonjourBrowser_) return false;
    // The vanished service object itself is still listed while the browser
    // reports its removal; a peer that came back is a new object.
    for (const auto& service : bonjourBrowser_->foundDatabaseServices()) {
        if (service != gone && service->name() == gone->name()) return true;
    }
    return false;
}

void WNAppDelegate::removeSongsOfVanishedPeer(const std::string& name,
                                              const platform::NetServiceRef& vanished) {
    // The peer may have come back (a short network outage) and pushed its
    // songs again since it vanished: they stay.
    if (isDatabaseServiceBack(vanished)) {
        platform::systemLogf("peer %s is back; its songs stay", name.c_str());
    } else {
        auto rows = merge_->resultForView(kWNSongByServiceIDView, name, name, false);
        size_t removed = 0, failed = 0;
        if (rows) {
            // One by one, going on past a failure: a bulk delete would stop
            // at the first conflict and leave the peer's other songs behind.
            for (const auto& row : *rows) {
                if (row.key() != name || !row.value().is_object()) continue;
                ODBError error;
                if (merge_->deleteDocument(row.value(), false, &error)) {
                    ++removed;
                } else {
                    ++failed;
                }
            }
        }
        if (removed) merge_->postChangeNotification();
        merge_->compact();
        if (auto id = databaseIDForRemoteServiceName(name)) {
            local_->clearReplicationSequenceNumberForTargetDatebaseID(*id);
        }
        {
            // Its next push reads the identifier again: a peer announcing
            // ever new names leaves none behind.
            std::lock_guard lock(remoteIDsMutex_);
            databaseIDForRemoteServiceName_.erase(name);
            if (auto it = peerWork_.find(name); it != peerWork_.end() && (removed || failed))
                it->second.removed = true;
        }
        platform::systemLogf("peer %s vanished: %zu songs removed, %zu not removable", name.c_str(),
                             removed, failed);
    }
    // Its new service may have been found while this ran (this time or
    // before), and nothing else brings its songs back then.
    fetchSongsOfReturnedPeer(name);
}

void WNAppDelegate::fetchSongsBack(const std::string& name) {
    uint64_t removals;
    {
        std::lock_guard lock(remoteIDsMutex_);
        auto it = peerWork_.find(name);
        if (it == peerWork_.end() || !it->second.removed) return;
        removals = it->second.removals;
    }
    if (!bonjourBrowser_) return;
    platform::NetServiceRef service;
    for (const auto& listed : bonjourBrowser_->foundDatabaseServices()) {
        if (listed->name() == name && !listed->addresses().empty()) service = listed;
    }
    if (!service) return;  // its resolution asks again
    auto base = bonjourBrowser_->URLStringForService(service);
    if (!base) return;
    auto source =
        ODBRemoteContext::remoteContextWithURLString(*base)->databaseWithName(kWNLocalDatabaseName);
    size_t unread = 0;
    // Only the peer's own songs, as its pushes bring them.
    auto fetched = source ? merge_->copyCurrentVersionsLackedFrom(
                                *source,
                                [&](const nlohmann::json& song) {
                                    auto serviceID = song.find("serviceID");
                                    return serviceID != song.end() && *serviceID == name;
                                },
                                &unread,
                                [&] {
                                    // Not once the peer vanished again.
                                    std::lock_guard lock(remoteIDsMutex_);
                                    auto it = peerWork_.find(name);
                                    return it != peerWork_.end() && it->second.removals == removals;
                                })
                          : std::nullopt;
    std::lock_guard lock(remoteIDsMutex_);
    auto it = peerWork_.find(name);
    if (it == peerWork_.end()) return;
    PeerWork& work = it->second;
    if (work.removals != removals) {
        // The peer vanished again meanwhile: its removal runs next, and
        // asks for a fetch of its own.
        return;
    }
    const size_t stored = fetched.value_or(0);
    if (fetched && unread == 0) {
        work.removed = false;
        work.retryPause = std::chrono::milliseconds(0);
        platform::systemLogf("peer %s is back: %zu songs fetched", name.c_str(), stored);
        return;
    }
    if (fetched) {
        platform::systemLogf("peer %s is back: %zu songs fetched, %zu could not be read from %s",
                             name.c_str(), stored, unread, base->c_str());
    } else {
        platform::systemLogf("peer %s is back; its songs could not be fetched from %s",
                             name.c_str(), base->c_str());
    }
    // Tried again, less often each time, until they are whole or the peer
    // vanishes again.
    if (work.retryScheduled) return;
    work.retryPause = std::clamp(2 * work.retryPause, kFirstFetchRetryPause, kMaxFetchRetryPause);
    work.retryScheduled = true;
    std::weak_ptr<WNAppDelegate*> weak = self_;
    platform::Timer::scheduled(work.retryPause, false, [weak, name, removals](platform::Timer&) {
        auto self = weak.lock();
        if (!self) return;
        WNAppDelegate& d = **self;
        {
            std::lock_guard lock(d.remoteIDsMutex_);
            auto it = d.peerWork_.find(name);
            if (it == d.peerWork_.end()) return;
            it->second.retryScheduled = false;
            if (it->second.removals != removals) {
                d.forgetIdlePeer(it);
                return;
            }
        }
        d.fetchSongsOfReturnedPeer(name);
    });
}
