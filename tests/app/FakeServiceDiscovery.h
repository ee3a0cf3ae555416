// A ServiceDiscovery for unit tests: records browses and resolutions and
// lets the test play the daemon's reports, on the calling (main) thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ServiceDiscovery.h"

// Stands in for the network by recording what the code under test asks for and calling its stored
// callbacks when the test says so. A browse must be open before found or removed can reach it, and
// a resolve must have been requested before resolveSucceeds or resolveFails can answer it.
// Callbacks run synchronously inside those calls, so their effects are visible when the call
// returns. Records are kept after they are stopped or answered, which lets tests inspect them
// later.
class FakeServiceDiscovery final : public platform::ServiceDiscovery {
  public:
    struct Browse {
        std::string type, domain;
        platform::ServiceBrowserCallbacks callbacks;
        bool stopped = false;
    };
    struct Resolution {
        platform::NetServiceRef service;
        // Recorded only: no timer runs, so a resolution stays pending until the test completes it.
        double timeout;
        platform::ServiceResolveCallbacks callbacks;
    };

    std::unique_ptr<platform::ServiceBrowser> browse(
        const std::string& type, const std::string& domain,
        platform::ServiceBrowserCallbacks cb) override {
        browses.push_back(std::make_shared<Browse>(Browse{type, domain, std::move(cb)}));
        // The record is shared with the handle, so it outlives the handle and can still show that
        // the browse was stopped.
        return std::make_unique<Handle>(browses.back());
    }

    void resolve(const platform::NetServiceRef& service, double timeout,
                 platform::ServiceResolveCallbacks cb) override {
        resolutions.push_back({service, timeout, std::move(cb)});
    }

    struct Publication {
        std::string type;
        std::string name;
        uint16_t port;
        platform::TXTRecord txt;
    };
    std::unique_ptr<platform::ServicePublication> publish(
        const std::string& type, const std::string& name, uint16_t port,
        const platform::TXTRecord& txt, platform::ServicePublicationCallbacks) override {
        // The callbacks are dropped, so neither success nor failure of a publication is ever
        // reported.
        publications.push_back({type, name, port, txt});
        return std::make_unique<platform::ServicePublication>();
    }
    std::vector<Publication> publications;

    // False: as without an mDNS daemon.
    bool available = true;
    bool isAvailable() override { return available; }

    // The daemon's reports. `found` makes a new service object each time, as
    // a report from another interface would be a separate object elsewhere.
    platform::NetServiceRef found(const std::string& type, const std::string& name) {
        // Browses match on the type as given, while the service carries it with a trailing dot:
        // "_x._tcp" becomes "_x._tcp.".
        auto s = std::make_shared<platform::NetService>(name, type + ".", "local.");
        for (auto& b : browses) {
            if (b->type == type && !b->stopped) b->callbacks.found(s);
        }
        return s;
    }

    void removed(const std::string& type, const std::string& name) {
        // A fresh object, never the one found returned, so receivers have to match by value rather
        // than by pointer.
        auto s = std::make_shared<platform::NetService>(name, type + ".", "local.");
        for (auto& b : browses) {
            if (b->type == type && !b->stopped) b->callbacks.removed(s);
        }
    }

    // Completes the latest resolution of `name` with these addresses.
    void resolveSucceeds(const std::string& name, std::vector<std::string> addresses) {
        auto& r = latest(name);
        std::vector<platform::NetService::Address> list;
        for (auto& a : addresses) list.push_back({a, 1});
        // Set before the callback, which may read the addresses from the service.
        r.service->setAddresses(list);
        r.callbacks.resolved(r.service);
    }

    void resolveFails(const std::string& name) {
        auto& r = latest(name);
        r.callbacks.failed(r.service, {platform::NetServiceError::kTimeout, "timed out"});
    }

    int resolutionCount(const std::string& name) const {
        int n = 0;
        // Each match adds 1, answered resolutions included.
        for (auto& r : resolutions) n += r.service->name() == name;
        return n;
    }

    std::vector<std::shared_ptr<Browse>> browses;
    std::vector<Resolution> resolutions;

  private:
    struct Handle : platform::ServiceBrowser {
        explicit Handle(std::shared_ptr<Browse> b) : browse(std::move(b)) {}
        // Destroying the handle ends the browse; later reports skip it.
        ~Handle() override { browse->stopped = true; }
        std::shared_ptr<Browse> browse;
    };

    Resolution& latest(const std::string& name) {
        // Searches from the newest: after requests for A, B, A, asking for A gives the third.
        for (auto it = resolutions.rbegin(); it != resolutions.rend(); ++it) {
            if (it->service->name() == name) return *it;
        }
        throw std::logic_error("no resolution of " + name);
    }
};
