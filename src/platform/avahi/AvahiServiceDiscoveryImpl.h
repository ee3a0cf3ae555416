// The client state shared by the files of AvahiServiceDiscovery (client and
// poll, browsing and resolving, publishing); not for use elsewhere. What
// the poll lock guards is said at each field.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/Queue.h"
#include "platform/avahi/AvahiServiceDiscovery.h"

namespace platform::avahi {

using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;
using Alive = std::shared_ptr<std::atomic<bool>>;

inline std::string undotted(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Runs `task` on the main queue unless `alive` was cleared meanwhile.
inline void postMain(const Alive& alive, Task task) {
    dispatchMain([alive, task = std::move(task)] {
        if (alive->load()) task();
    });
}

struct Resolution;

// A browser or publication: its Avahi object belongs to the client, so it
// is made again whenever a client reaches the running state and dropped
// before a lost client is freed. Both calls come with the poll lock held.
class ClientObject {
  public:
    virtual ~ClientObject() = default;
    virtual void clientRunning() = 0;
    virtual void clientLost() = 0;
};

}  // namespace platform::avahi

namespace platform {

struct AvahiServiceDiscovery::Impl {
    std::once_flag connectOnce;
    AvahiThreadedPoll* poll = nullptr;
    std::atomic<bool> available{false};

    // Guarded by the poll lock (set by the client callback, which also runs
    // inside avahi_client_new before it returns).
    AvahiClient* client = nullptr;
    bool running = false;  // the client is in AVAHI_CLIENT_S_RUNNING
    bool reconnecting = false;
    std::set<avahi::ClientObject*> objects;
    std::map<const NetService*, std::set<avahi::Instance>> instances;
    std::map<const NetService*, std::shared_ptr<avahi::Resolution>> resolutions;

    bool connect();
    // Poll lock held: the daemon is gone. Drops everything tied to the
    // client, frees it and waits for the daemon with a new one.
    void clientFailed(AvahiClient* failed);
    void startResolver(avahi::Resolution& r, AvahiIfIndex interface, AvahiProtocol protocol);
    void finishResolution(avahi::Resolution& r, const NetServiceError& error);  // poll lock held

    class Lock {
      public:
        explicit Lock(Impl& impl) : poll_(impl.poll) { avahi_threaded_poll_lock(poll_); }
        ~Lock() { avahi_threaded_poll_unlock(poll_); }

      private:
        AvahiThreadedPoll* poll_;
    };
};

}  // namespace platform

namespace platform::avahi {

using Impl = AvahiServiceDiscovery::Impl;

// One running resolution of a service; guarded by the poll lock.
struct Resolution {
    Impl* impl = nullptr;
    NetServiceRef service;
    std::string name, type, domain;  // Avahi's forms (no trailing dot)
    ServiceResolveCallbacks callbacks;
    Alive alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<AvahiServiceResolver*> resolvers;
    std::set<Instance> started;
    size_t failedResolvers = 0;
    bool found = false;
    AvahiTimeout* timeout = nullptr;
};

}  // namespace platform::avahi
