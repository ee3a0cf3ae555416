// AvahiServiceDiscovery: browsing for services and resolving them.
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/SystemLog.h"
#include "platform/avahi/AvahiServiceDiscoveryImpl.h"

namespace platform {

using namespace avahi;

namespace {

// Gives names from Avahi the trailing dot that NetService is built with here: "_http._tcp" becomes
// "_http._tcp.". Empty and already dotted strings stay as they are. undotted() is the reverse,
// used on the way to Avahi.
std::string dotted(const std::string& s) {
    if (s.empty() || s.back() == '.') return s;
    return s + ".";
}

// Avahi takes a null domain as its default domain. The pointer borrows from `domain` and is valid
// only as long as that string is unchanged.
const char* domainOrNull(const std::string& domain) {
    return domain.empty() ? nullptr : domain.c_str();
}

std::vector<std::string> txtEntries(AvahiStringList* txt) {
    std::vector<std::string> entries;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        // Built from pointer and size, because a TXT entry is binary data and may contain zero
        // bytes.
        entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                             avahi_string_list_get_size(l));
    }
    return entries;
}

NetService::Address addressFrom(const AvahiAddress* a, AvahiIfIndex interface, uint16_t port) {
    NetService::Address out;
    // AVAHI_IF_UNSPEC is negative and becomes 0 here.
    out.interfaceIndex = interface > 0 ? interface : 0;
    if (a->proto == AVAHI_PROTO_INET) {
        out.sockaddr = sockaddrIPv4(a->data.ipv4.address, port);
    } else {
        const uint8_t* b = a->data.ipv6.address;
        // Tests the ten-bit prefix fe80::/10: a second byte from 80 to bf matches, while c0 does
        // not, as c0 & c0 is c0. Such an address means something only on its own link, so it alone
        // carries the interface as scope.
        bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        out.sockaddr =
            sockaddrIPv6(b, port, linkLocal ? static_cast<uint32_t>(out.interfaceIndex) : 0);
    }
    return out;
}

// Runs on the poll thread, possibly several times for one Resolution. A find does not end the
// resolution: its resolvers stay and can report further addresses until the timeout, a newer
// resolve() for the same service or the loss of the client ends it.
void resolverCallback(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                      AvahiResolverEvent event, const char*, const char*, const char*,
                      const char* hostName, const AvahiAddress* address, uint16_t port,
                      AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* r = static_cast<Resolution*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        r->found = true;
        auto addr = addressFrom(address, interface, port);
        TXTRecord record = txtRecordFromEntries(txtEntries(txt));
        std::string host = hostName ? hostName : "";
        // The service is changed inside the task, on the main queue, not on the poll thread.
        // Address, TXT record and host name are copied first because Avahi's pointers are valid
        // only during this callback.
        postMain(r->alive, [service = r->service, cb = r->callbacks.resolved, addr, record, host,
                            port]() mutable {
            service->setPort(port);
            service->setHostName(std::move(host));
            service->setTXTRecord(std::move(record));
            service->addAddress(std::move(addr));
            if (cb) cb(service);
        });
        return;
    }
    // With two resolvers, one failure only raises the count; the second ends the resolution if
    // nothing was found. After a find, failures are just counted.
    ++r->failedResolvers;
    if (!r->found && r->failedResolvers >= r->resolvers.size()) {
        r->impl->finishResolution(
            *r, {NetServiceError::kNotFound, avahi_strerror(avahi_client_errno(r->impl->client))});
    }
}

// After a find this ends the resolution quietly, since finishResolution() reports an error only
// when `found` is false.
void resolutionTimeout(AvahiTimeout*, void* userdata) {
    auto* r = static_cast<Resolution*>(userdata);
    r->impl->finishResolution(*r, {NetServiceError::kTimeout, "timed out"});
}

// Holds one NetService for each name, type and domain, however many interface and protocol pairs
// report it. The pairs are kept in impl_->instances, where resolve() looks them up to know where
// to ask.
class AvahiBrowser final : public ServiceBrowser, public ClientObject {
  public:
    AvahiBrowser(Impl* impl, ServiceBrowserCallbacks callbacks)
        : impl_(impl), callbacks_(std::move(callbacks)) {}

    ~AvahiBrowser() override {
        // Cleared first, so that reports still queued are skipped when their turn comes. The lock
        // then keeps the poll thread's callbacks out while the browser is unregistered and freed.
        alive_->store(false);
        Impl::Lock lock(*impl_);
        impl_->objects.erase(this);
        // The keys are plain addresses, so an entry left behind could be matched to a later
        // NetService at the same address.
        for (auto& [key, service] : services_) impl_->instances.erase(service.get());
        if (browser_) avahi_service_browser_free(browser_);
    }

    void start(const std::string& type, const std::string& domain) {
        Impl::Lock lock(*impl_);
        type_ = type;
        domain_ = domain;
        // Registering and testing `running` under one lock leaves no gap: the browser starts
        // either here or when the client next reports that it runs.
        impl_->objects.insert(this);
        if (impl_->running) clientRunning();
    }

    void clientRunning() override {
        if (browser_) return;
        browser_ = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             type_.c_str(), domainOrNull(domain_),
                                             static_cast<AvahiLookupFlags>(0), &callback, this);
        if (!browser_) {
            systemLogf("mDNS: cannot browse %s: %s", type_.c_str(),
                       avahi_strerror(avahi_client_errno(impl_->client)));
        }
    }

    // Nothing seen can be vouched for without a daemon: every service found
    // is reported removed, and browsing again reports what is still there.
    void clientLost() override {
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        // The map is empty before the daemon returns, so a service that is still there comes back
        // as a new NetService and is reported found again. Each task below holds its own reference
        // to the old one.
        auto gone = std::move(services_);
        services_.clear();
        for (auto& [key, service] : gone) {
            impl_->instances.erase(service.get());
            postMain(alive_, [cb = callbacks_.removed, service = service] {
                if (cb) cb(service);
            });
        }
    }

  private:
    using Key = std::tuple<std::string, std::string, std::string>;

    static void callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        if (event == AVAHI_BROWSER_FAILURE) {
            systemLogf("mDNS: browsing failed: %s",
                       avahi_strerror(avahi_client_errno(self->impl_->client)));
            return;
        }
        if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
        if (!name || !type || !domain) return;
        Key key{name, type, domain};
        Instance instance{interface, protocol};
        if (event == AVAHI_BROWSER_NEW) {
            self->serviceSeen(key, instance);
        } else {
            self->serviceGone(key, instance);
        }
    }

    void serviceSeen(const Key& key, Instance instance) {
        auto it = services_.find(key);
        bool first = it == services_.end();
        if (first) {
            auto service = std::make_shared<NetService>(std::get<0>(key), dotted(std::get<1>(key)),
                                                        dotted(std::get<2>(key)));
            it = services_.emplace(key, std::move(service)).first;
        }
        NetServiceRef service = it->second;
        impl_->instances[service.get()].insert(instance);
        // Only the first pair is announced: a service seen over IPv4 and then over IPv6 gives one
        // found report and two instances.
        if (first) {
            postMain(alive_, [cb = callbacks_.found, service] {
                if (cb) cb(service);
            });
        }
        // A resolution already under way also asks on the new pair, so that its address is
        // reported too; `started` prevents asking twice on the same one.
        auto running = impl_->resolutions.find(service.get());
        if (running != impl_->resolutions.end() && !running->second->started.count(instance)) {
            impl_->startResolver(*running->second, instance.first, instance.second);
        }
    }

    void serviceGone(const Key& key, Instance instance) {
        auto it = services_.find(key);
        if (it == services_.end()) return;
        NetServiceRef service = it->second;
        auto& seen = impl_->instances[service.get()];
        seen.erase(instance);
        // Still visible on another interface or protocol. Of a service seen over IPv4 and IPv6,
        // the first removal only shrinks the set and the second one reports it gone.
        if (!seen.empty()) return;
        impl_->instances.erase(service.get());
        services_.erase(it);
        postMain(alive_, [cb = callbacks_.removed, service] {
            if (cb) cb(service);
        });
    }

    Impl* impl_;
    ServiceBrowserCallbacks callbacks_;
    Alive alive_ = std::make_shared<std::atomic<bool>>(true);
    std::string type_, domain_;
    AvahiServiceBrowser* browser_ = nullptr;  // guarded by the poll lock
    std::map<Key, NetServiceRef> services_;   // guarded by the poll lock
};

// Handed out when discovery is off, so the caller still gets a handle; it keeps no callbacks and
// reports nothing.
class InertBrowser final : public ServiceBrowser {};

}  // namespace

// Poll lock held. Avahi keeps the address of `r` for its callback, so `r` must stay alive until
// the resolver is freed; the shared pointer in `resolutions` sees to that.
void Impl::startResolver(Resolution& r, AvahiIfIndex interface, AvahiProtocol protocol) {
    r.started.insert({interface, protocol});
    // Resolve the address of the same protocol as the report, so a service
    // seen over IPv4 and IPv6 yields one address of each.
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        client, interface, protocol, r.name.c_str(), r.type.c_str(), domainOrNull(r.domain),
        protocol, static_cast<AvahiLookupFlags>(0), &resolverCallback, &r);
    if (resolver) {
        r.resolvers.push_back(resolver);
    } else {
        systemLogf("mDNS: cannot resolve %s: %s", r.name.c_str(),
                   avahi_strerror(avahi_client_errno(client)));
    }
}

// Ends a resolution that is still in `resolutions`, whether it failed, timed out, was replaced or
// lost its client. Resolvers and timeout are freed before the entry goes, so none can call back
// with a dead Resolution. After the call `r` may be gone, and callers that hold no reference of
// their own must not touch it.
void Impl::finishResolution(Resolution& r, const NetServiceError& error) {
    auto keep = resolutions[r.service.get()];  // r lives until this returns
    for (auto* resolver : r.resolvers) avahi_service_resolver_free(resolver);
    r.resolvers.clear();
    if (r.timeout) avahi_threaded_poll_get(poll)->timeout_free(r.timeout);
    r.timeout = nullptr;
    resolutions.erase(r.service.get());
    if (!r.found) {
        postMain(r.alive, [service = r.service, cb = r.callbacks.failed, error] {
            if (cb) cb(service, error);
        });
    }
}

std::unique_ptr<ServiceBrowser> AvahiServiceDiscovery::browse(const std::string& type,
                                                              const std::string& domain,
                                                              ServiceBrowserCallbacks callbacks) {
    // connect() has to come first, since it creates the poll whose lock the browser takes.
    if (!impl_->connect()) return std::make_unique<InertBrowser>();
    auto browser = std::make_unique<AvahiBrowser>(impl_.get(), std::move(callbacks));
    browser->start(undotted(type), undotted(domain));
    return browser;
}

void AvahiServiceDiscovery::resolve(const NetServiceRef& service, double timeoutSeconds,
                                    ServiceResolveCallbacks callbacks) {
    if (!service) throw std::logic_error("Invalid parameter not satisfying: service");
    // For failures before a Resolution exists, so there is no `alive` flag to check. It refers to
    // `callbacks` and is usable only until they are moved into the Resolution below.
    auto failNow = [&](const NetServiceError& error) {
        dispatchMain([service, cb = callbacks.failed, error] {
            if (cb) cb(service, error);
        });
    };
    if (!impl_->connect()) {
        failNow({NetServiceError::kNotFound, "no avahi-daemon"});
        return;
    }
    Impl::Lock lock(*impl_);
    if (!impl_->running) {
        failNow({NetServiceError::kNotFound, "waiting for the avahi-daemon"});
        return;
    }
    auto running = impl_->resolutions.find(service.get());
    if (running != impl_->resolutions.end()) {
        auto old = running->second;
        // Drops results of the earlier resolution that are still queued, so that only the new
        // callbacks hear of this service.
        old->alive->store(false);
        old->found = true;  // replaced, not failed: report nothing
        impl_->finishResolution(*old, {});
    }
    auto r = std::make_shared<Resolution>();
    r->impl = impl_.get();
    r->service = service;
    r->name = service->name();
    r->type = undotted(service->type());
    r->domain = undotted(service->domain());
    r->callbacks = std::move(callbacks);
    impl_->resolutions[service.get()] = r;

    auto seen = impl_->instances.find(service.get());
    // A service that no browser currently sees is asked for on all interfaces and protocols.
    // Otherwise each pair it was seen on gets its own resolver.
    if (seen == impl_->instances.end() || seen->second.empty()) {
        impl_->startResolver(*r, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC);
    } else {
        for (const auto& [interface, protocol] : seen->second) {
            impl_->startResolver(*r, interface, protocol);
        }
    }
    // No resolver means no callback would ever count a failure, so the resolution is ended here,
    // before a timeout is set.
    if (r->resolvers.empty()) {
        impl_->finishResolution(*r, {NetServiceError::kBadArgument, "cannot resolve"});
        return;
    }
    timeval tv;
    // Avahi wants milliseconds: 2.5 seconds become 2500, with no jitter added.
    avahi_elapse_time(&tv, static_cast<unsigned>(timeoutSeconds * 1000), 0);
    r->timeout =
        avahi_threaded_poll_get(impl_->poll)
            ->timeout_new(avahi_threaded_poll_get(impl_->poll), &tv, &resolutionTimeout, r.get());
}

}  // namespace platform
