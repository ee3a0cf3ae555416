// Helpers of the speaker tests: control services that point at a loopback
// peer, and a recorder of posted notifications.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "app/WNBonjourBrowser.h"
#include "app/WNSpeakerList.h"
#include "platform/NetService.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"

namespace wntest {

// A resolved control service named `name` at 127.0.0.1:port (port 0: no
// address at all) with this TXT record.
inline platform::NetServiceRef controlService(
    const std::string& name, int port, platform::TXTRecord txt = {},
    const std::string& type = std::string(kWNControlServiceName) + ".") {
    auto s = std::make_shared<platform::NetService>(name, type, "local.");
    if (port) {
        s->setAddresses(
            {{platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)), 1}});
        s->setPort(static_cast<uint16_t>(port));
    }
    s->setTXTRecord(std::move(txt));
    return s;
}

// A speaker list with its own speaker "Me" (service "OWN") and a peer
// "Peer" ("PEER"), both offered as speakers, whose control services answer
// every request with an idle state on loopback servers. Nothing is
// selected yet; the speakers are invalidated, and the requests under way
// awaited, when it goes.
struct TwoSpeakerList {
    static LoopbackHttpServer::Reply idle(const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.body = R"({"state":"idle"})";
        return r;
    }
    TwoSpeakerList() {
        list.setLocalServiceID("OWN");
        list.foundControlService(controlService(
            "OWN", ownServer.port(), {{"libraryName", "Me"}, {"isAvailableAsSpeaker", "1"}}));
        list.foundControlService(controlService(
            "PEER", peerServer.port(), {{"libraryName", "Peer"}, {"isAvailableAsSpeaker", "1"}}));
    }
    ~TwoSpeakerList() {
        for (const auto& s : list.foundSpeakers()) s->invalidate();
        // A poll still under way must not outlive the test: the last test
        // of the program would otherwise race the process's exit.
        platform::globalQueue().waitIdle();
    }

    LoopbackHttpServer ownServer{idle, true};
    LoopbackHttpServer peerServer{idle, true};
    WNSpeakerList list;
};

// Records the notifications of one name (of one sender, or of all) while alive.
class NotificationRecorder {
  public:
    explicit NotificationRecorder(const std::string& name, const void* sender = nullptr) {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            name, sender, [this](const platform::Notification& n) { notes.push_back(n); });
    }
    ~NotificationRecorder() {
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
    }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    std::vector<platform::Notification> notes;

  private:
    platform::NotificationCenter::Token token_;
};

}  // namespace wntest
