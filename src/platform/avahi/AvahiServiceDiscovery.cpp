/*
 * Keeps one Avahi client and tells everything that depends on it when the daemon comes and goes.
 * connect() builds the poll and the client once; after that clientCallback() follows the client's
 * state, starting the registered objects when it is running and passing a failure to
 * clientFailed(). That tears down what belonged to the old client and, after a disconnection,
 * makes a new one to wait with. The destructor stops the poll thread before freeing what that
 * thread uses.
 */
#include "platform/avahi/AvahiServiceDiscovery.h"

// The client on Avahi's threaded poll, its loss and its return. Browsing
// and resolving are in AvahiServiceDiscoveryBrowse.cpp, publishing in
// AvahiServiceDiscoveryPublish.cpp, the state they share in
// AvahiServiceDiscoveryImpl.h.
#include <avahi-common/error.h>

#include <vector>

#include "platform/SystemLog.h"
#include "platform/avahi/AvahiServiceDiscoveryImpl.h"

namespace platform {

using namespace avahi;

namespace {

void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE) {
        // A client still inside avahi_client_new reports its failure there.
        if (client == impl->client) impl->clientFailed(client);
        return;
    }
    impl->client = client;
    // `running` makes this a one-time step for each client, so a repeated running state does not
    // start the objects again.
    if (state != AVAHI_CLIENT_S_RUNNING || impl->running) return;
    impl->running = true;
    if (impl->reconnecting) {
        impl->reconnecting = false;
        systemLog("mDNS: the avahi-daemon is back; publishing and browsing again");
    }
    for (ClientObject* object : impl->objects) object->clientRunning();
}

}  // namespace

bool Impl::connect() {
    // The setup is tried once. Later calls only read `available`, which clientFailed() may have
    // cleared in the meantime.
    std::call_once(connectOnce, [this] {
        poll = avahi_threaded_poll_new();
        if (!poll) {
            systemLog("mDNS: cannot create the Avahi event loop; service discovery is off");
            return;
        }
        int error = 0;
        available = true;  // the client callback may report a failure at once
        client = avahi_client_new(avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                  &clientCallback, this, &error);
        if (!client) {
            available = false;
            systemLogf("mDNS: no avahi-daemon answers (%s); service discovery is off",
                       avahi_strerror(error));
            avahi_threaded_poll_free(poll);
            // A null poll tells the destructor that there is nothing to stop or free.
            poll = nullptr;
            return;
        }
        if (avahi_threaded_poll_start(poll) < 0) {
            available = false;
            systemLog("mDNS: cannot start the Avahi event loop; service discovery is off");
        }
    });
    return available.load();
}

void Impl::clientFailed(AvahiClient* failed) {
    const int error = avahi_client_errno(failed);
    running = false;
    for (ClientObject* object : objects) object->clientLost();
    // finishResolution() erases from `resolutions`, which would invalidate the iterator of a loop
    // over the map itself, so the loop below walks a copy.
    std::vector<std::shared_ptr<Resolution>> pending;
    for (auto& [service, r] : resolutions) pending.push_back(r);
    for (auto& r : pending) {
        finishResolution(*r, {NetServiceError::kNotFound, "the avahi-daemon went away"});
    }
    instances.clear();
    avahi_client_free(failed);  // inside its own callback, as avahi-browse does
    client = nullptr;
    // Only a disconnection is waited out; after another error discovery stays off.
    if (error != AVAHI_ERR_DISCONNECTED) {
        available = false;
        systemLogf("mDNS: lost the avahi-daemon (%s); service discovery is off",
                   avahi_strerror(error));
        return;
    }
    systemLogf("mDNS: lost the avahi-daemon (%s); waiting for it to return", avahi_strerror(error));
    // Set before the new client exists, because its callback can already run inside
    // avahi_client_new and reads this flag.
    reconnecting = true;
    // With NO_FAIL the new client waits for the daemon and reports the
    // running state when it is back.
    int newError = 0;
    AvahiClient* next = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                         &clientCallback, this, &newError);
    if (!next) {
        available = false;
        systemLogf("mDNS: cannot wait for the avahi-daemon (%s); service discovery is off",
                   avahi_strerror(newError));
        return;
    }
    client = next;
}

AvahiServiceDiscovery::AvahiServiceDiscovery() : impl_(std::make_unique<Impl>()) {}

AvahiServiceDiscovery::~AvahiServiceDiscovery() {
    if (!impl_->poll) return;
    // Once the poll thread has ended no callback can run, so the cleanup below needs no lock.
    // Resolvers and timeouts go before the client and the poll they belong to.
    avahi_threaded_poll_stop(impl_->poll);
    for (auto& [service, r] : impl_->resolutions) {
        r->alive->store(false);
        for (auto* resolver : r->resolvers) avahi_service_resolver_free(resolver);
        if (r->timeout) avahi_threaded_poll_get(impl_->poll)->timeout_free(r->timeout);
    }
    impl_->resolutions.clear();
    if (impl_->client) avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

bool AvahiServiceDiscovery::isAvailable() { return impl_->connect(); }

}  // namespace platform
