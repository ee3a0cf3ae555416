// Sharing libraries by push: each peer's merged database gets this
// instance's local database; a vanished peer's songs leave the own merged
// database.
#include <arpa/inet.h>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/ODBRemoteContext.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNAppDelegate.h"
#include "app/WNLibraryViews.h"
#include "platform/NetService.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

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
    platform::globalQueue().async(
        [this, service] { replicateToRemoteInstanceWithNetService(service, true); });
    // And this instance may have dropped the peer's.
    fetchSongsOfReturnedPeer(service->name());
}

void WNAppDelegate::bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser*,
                                                           const platform::NetServiceRef& service) {
    removeDataFromDisappearedNetService(service);
}

WNAppDelegate::PeerSongs& WNAppDelegate::peerSongs(const std::string& name) {
    return peerSongsByName_[name];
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
    if (!service || service->addresses().empty() || !bonjourBrowser_) return;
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
    auto local = local_;
    platform::globalQueue().async(
        [local, remote, sendAllTargetLacks, name = service->name(), base = *base] {
            // Not by clearing the checkpoint first: a push still running
            // (the one of the first sighting) may set it again meanwhile.
            bool ok = local->replicateToTargetDatabase(*remote, sendAllTargetLacks);
            QXLogWithLevel(1, "push to %s at %s: %s", name.c_str(), base.c_str(),
                           ok ? "done" : "failed");
        });
}

void WNAppDelegate::replicateToAllRemoteInstances() {
    if (!bonjourBrowser_) return;
    auto services = bonjourBrowser_->foundDatabaseServices();
    // A fetch of a returned peer's songs that failed is tried again.
    for (const auto& service : services) fetchSongsOfReturnedPeer(service->name());
    auto* browser = bonjourBrowser_.get();
    platform::globalQueue().async([this, services, browser] {
        for (const auto& service : services) {
            // Skip what vanished meanwhile; the browser's list is read under
            // its own lock.
            auto current = browser->foundDatabaseServices();
            if (std::find(current.begin(), current.end(), service) == current.end()) continue;
            replicateToRemoteInstanceWithNetService(service);
        }
    });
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

void WNAppDelegate::removeDataFromDisappearedNetService(const platform::NetServiceRef& service) {
    std::string name = service->name();
    std::shared_ptr<std::mutex> work;
    {
        std::lock_guard lock(remoteIDsMutex_);
        PeerSongs& songs = peerSongs(name);
        ++songs.removals;
        work = songs.work;
    }
    platform::globalQueue().async([this, service, name, work] {
        {
            std::lock_guard working(*work);
            // The peer may have come back (a short network outage) and
            // pushed its songs again since it vanished: they stay.
            if (isDatabaseServiceBack(service)) {
                platform::systemLogf("peer %s is back; its songs stay", name.c_str());
            } else {
                removeSongsOfVanishedPeer(name);
            }
        }
        // Its new service may have been found while this ran (this time or
        // before), and nothing else brings its songs back then. The
        // browser's list and the removals are read together on the main
        // queue.
        std::weak_ptr<WNAppDelegate*> weak = self_;
        platform::dispatchMain([weak, name] {
            if (auto self = weak.lock()) (*self)->fetchSongsOfReturnedPeer(name);
        });
    });
}

void WNAppDelegate::removeSongsOfVanishedPeer(const std::string& name) {
    auto rows = merge_->resultForView(kWNSongByServiceIDView, name, name, false);
    size_t removed = 0, failed = 0;
    if (rows) {
        // One by one, going on past a failure: a bulk delete would stop at
        // the first conflict and leave the peer's other songs behind.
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
        std::lock_guard lock(remoteIDsMutex_);
        peerSongs(name).removed = true;
    }
    platform::systemLogf("peer %s vanished: %zu songs removed, %zu not removable", name.c_str(),
                         removed, failed);
}

void WNAppDelegate::fetchSongsOfReturnedPeer(const std::string& name) {
    if (!bonjourBrowser_) return;
    uint64_t removals;
    std::shared_ptr<std::mutex> work;
    {
        std::lock_guard lock(remoteIDsMutex_);
        auto it = peerSongsByName_.find(name);
        if (it == peerSongsByName_.end() || !it->second.removed) return;
        removals = it->second.removals;
        work = it->second.work;
    }
    platform::NetServiceRef service;
    for (const auto& listed : bonjourBrowser_->foundDatabaseServices()) {
        if (listed->name() == name && !listed->addresses().empty()) service = listed;
    }
    if (!service) return;  // its resolution will call again
    auto base = bonjourBrowser_->URLStringForService(service);
    if (!base) return;
    auto merge = merge_;
    platform::globalQueue().async([this, name, removals, work, merge, base = *base] {
        std::lock_guard working(*work);
        {
            // Fetched already, or the peer vanished again since this was
            // queued: its removal, queued after this, runs next.
            std::lock_guard lock(remoteIDsMutex_);
            const PeerSongs& songs = peerSongs(name);
            if (!songs.removed || songs.removals != removals) return;
        }
        auto source = ODBRemoteContext::remoteContextWithURLString(base)->databaseWithName(
            kWNLocalDatabaseName);
        // Only the peer's own songs, as its pushes bring them.
        auto fetched = source ? merge->copyCurrentVersionsLackedFrom(
                                    *source,
                                    [&](const nlohmann::json& song) {
                                        auto serviceID = song.find("serviceID");
                                        return serviceID != song.end() && *serviceID == name;
                                    })
                              : std::nullopt;
        if (!fetched) {
            platform::systemLogf("peer %s is back; its songs could not be fetched from %s",
                                 name.c_str(), base.c_str());
            return;
        }
        {
            std::lock_guard lock(remoteIDsMutex_);
            peerSongs(name).removed = false;
        }
        platform::systemLogf("peer %s is back: %zu songs fetched", name.c_str(), *fetched);
    });
}
