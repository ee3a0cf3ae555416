#include "platform/avahi/AvahiServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {

using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;
using Alive = std::shared_ptr<std::atomic<bool>>;

std::string dotted(const std::string& s) {
    if (s.empty() || s.back() == '.') return s;
    return s + ".";
}

std::string undotted(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

const char* domainOrNull(const std::string& domain) {
    return domain.empty() ? nullptr : domain.c_str();
}

// Runs `task` on the main queue unless `alive` was cleared meanwhile.
void postMain(const Alive& alive, Task task) {
    dispatchMain([alive, task = std::move(task)] {
        if (alive->load()) task();
    });
}

std::vector<std::string> txtEntries(AvahiStringList* txt) {
    std::vector<std::string> entries;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
        entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                             avahi_string_list_get_size(l));
    }
    return entries;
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

}  // namespace

struct AvahiServiceDiscovery::Impl {
    std::once_flag connectOnce;
    AvahiThreadedPoll* poll = nullptr;
    std::atomic<bool> available{false};

    // Guarded by the poll lock (set by the client callback, which also runs
    // inside avahi_client_new before it returns).
    AvahiClient* client = nullptr;
    bool running = false;  // the client is in AVAHI_CLIENT_S_RUNNING
    bool reconnecting = false;
    std::set<ClientObject*> objects;
    std::map<const NetService*, std::set<Instance>> instances;
    std::map<const NetService*, std::shared_ptr<Resolution>> resolutions;

    bool connect();
    // Poll lock held: the daemon is gone. Drops everything tied to the
    // client, frees it and waits for the daemon with a new one.
    void clientFailed(AvahiClient* failed);
    void startResolver(Resolution& r, AvahiIfIndex interface, AvahiProtocol protocol);
    void finishResolution(Resolution& r, const NetServiceError& error);  // poll lock held

    class Lock {
      public:
        explicit Lock(Impl& impl) : poll_(impl.poll) { avahi_threaded_poll_lock(poll_); }
        ~Lock() { avahi_threaded_poll_unlock(poll_); }

      private:
        AvahiThreadedPoll* poll_;
    };
};

using Impl = AvahiServiceDiscovery::Impl;

namespace {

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

void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* impl = static_cast<Impl*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE) {
        // A client still inside avahi_client_new reports its failure there.
        if (client == impl->client) impl->clientFailed(client);
        return;
    }
    impl->client = client;
    if (state != AVAHI_CLIENT_S_RUNNING || impl->running) return;
    impl->running = true;
    if (impl->reconnecting) {
        impl->reconnecting = false;
        systemLog("mDNS: the avahi-daemon is back; publishing and browsing again");
    }
    for (ClientObject* object : impl->objects) object->clientRunning();
}

NetService::Address addressFrom(const AvahiAddress* a, AvahiIfIndex interface, uint16_t port) {
    NetService::Address out;
    out.interfaceIndex = interface > 0 ? interface : 0;
    if (a->proto == AVAHI_PROTO_INET) {
        out.sockaddr = sockaddrIPv4(a->data.ipv4.address, port);
    } else {
        const uint8_t* b = a->data.ipv6.address;
        bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        out.sockaddr =
            sockaddrIPv6(b, port, linkLocal ? static_cast<uint32_t>(out.interfaceIndex) : 0);
    }
    return out;
}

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
    ++r->failedResolvers;
    if (!r->found && r->failedResolvers >= r->resolvers.size()) {
        r->impl->finishResolution(
            *r, {NetServiceError::kNotFound, avahi_strerror(avahi_client_errno(r->impl->client))});
    }
}

void resolutionTimeout(AvahiTimeout*, void* userdata) {
    auto* r = static_cast<Resolution*>(userdata);
    r->impl->finishResolution(*r, {NetServiceError::kTimeout, "timed out"});
}

// ---- browsing ----

class AvahiBrowser final : public ServiceBrowser, public ClientObject {
  public:
    AvahiBrowser(Impl* impl, ServiceBrowserCallbacks callbacks)
        : impl_(impl), callbacks_(std::move(callbacks)) {}

    ~AvahiBrowser() override {
        alive_->store(false);
        Impl::Lock lock(*impl_);
        impl_->objects.erase(this);
        for (auto& [key, service] : services_) impl_->instances.erase(service.get());
        if (browser_) avahi_service_browser_free(browser_);
    }

    void start(const std::string& type, const std::string& domain) {
        Impl::Lock lock(*impl_);
        type_ = type;
        domain_ = domain;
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
        if (first) {
            postMain(alive_, [cb = callbacks_.found, service] {
                if (cb) cb(service);
            });
        }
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

class InertBrowser final : public ServiceBrowser {};

// ---- publishing ----

class AvahiPublication final : public ServicePublication, public ClientObject {
  public:
    AvahiPublication(Impl* impl, ServicePublicationCallbacks callbacks)
        : impl_(impl), callbacks_(std::move(callbacks)) {}

    ~AvahiPublication() override {
        alive_->store(false);
        Impl::Lock lock(*impl_);
        impl_->objects.erase(this);
        if (group_) avahi_entry_group_free(group_);
    }

    void start(const std::string& type, const std::string& name, uint16_t port,
               const TXTRecord& txt) {
        Impl::Lock lock(*impl_);
        type_ = type;
        name_ = name;
        port_ = port;
        txt_ = txt;
        impl_->objects.insert(this);
        if (impl_->running) clientRunning();
    }

    void clientRunning() override {
        if (group_ || withdrawn_) return;
        group_ = avahi_entry_group_new(impl_->client, &callback, this);
        if (!group_) {
            fail(NetServiceError::kUnknown, avahi_client_errno(impl_->client));
            return;
        }
        AvahiStringList* list = nullptr;
        auto entries = txtRecordEntries(txt_);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {  // the list prepends
            list = avahi_string_list_add_arbitrary(
                list, reinterpret_cast<const uint8_t*>(it->data()), it->size());
        }
        const char* serviceName =
            name_.empty() ? avahi_client_get_host_name(impl_->client) : name_.c_str();
        int rc = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            serviceName, type_.c_str(), nullptr, nullptr, port_, list);
        avahi_string_list_free(list);
        if (rc < 0) {
            withdrawn_ = true;  // the same arguments would fail again
            fail(rc == AVAHI_ERR_COLLISION ? NetServiceError::kCollision
                                           : NetServiceError::kBadArgument,
                 rc);
            return;
        }
        rc = avahi_entry_group_commit(group_);
        if (rc < 0) fail(NetServiceError::kUnknown, rc);
    }

    void clientLost() override {
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
    }

  private:
    static void callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiPublication*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                postMain(self->alive_, [cb = self->callbacks_.registered] {
                    if (cb) cb();
                });
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host owns the name: withdraw instead of renaming.
                self->withdrawn_ = true;
                avahi_entry_group_reset(group);
                self->fail(NetServiceError::kCollision, AVAHI_ERR_COLLISION);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail(NetServiceError::kUnknown,
                           avahi_client_errno(avahi_entry_group_get_client(group)));
                break;
            default:
                break;
        }
    }

    void fail(int code, int avahiError) {
        NetServiceError error{code, avahi_strerror(avahiError)};
        postMain(alive_, [cb = callbacks_.failed, error] {
            if (cb) cb(error);
        });
    }

    Impl* impl_;
    ServicePublicationCallbacks callbacks_;
    Alive alive_ = std::make_shared<std::atomic<bool>>(true);
    std::string type_, name_;
    uint16_t port_ = 0;
    TXTRecord txt_;
    // Guarded by the poll lock.
    AvahiEntryGroup* group_ = nullptr;
    bool withdrawn_ = false;  // refused for good (a name collision, bad arguments)
};

class InertPublication final : public ServicePublication {};

}  // namespace

// ---- Impl ----

bool Impl::connect() {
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
    std::vector<std::shared_ptr<Resolution>> pending;
    for (auto& [service, r] : resolutions) pending.push_back(r);
    for (auto& r : pending) {
        finishResolution(*r, {NetServiceError::kNotFound, "the avahi-daemon went away"});
    }
    instances.clear();
    avahi_client_free(failed);  // inside its own callback, as avahi-browse does
    client = nullptr;
    if (error != AVAHI_ERR_DISCONNECTED) {
        available = false;
        systemLogf("mDNS: lost the avahi-daemon (%s); service discovery is off",
                   avahi_strerror(error));
        return;
    }
    systemLogf("mDNS: lost the avahi-daemon (%s); waiting for it to return", avahi_strerror(error));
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

// ---- AvahiServiceDiscovery ----

AvahiServiceDiscovery::AvahiServiceDiscovery() : impl_(std::make_unique<Impl>()) {}

AvahiServiceDiscovery::~AvahiServiceDiscovery() {
    if (!impl_->poll) return;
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

std::unique_ptr<ServiceBrowser> AvahiServiceDiscovery::browse(const std::string& type,
                                                              const std::string& domain,
                                                              ServiceBrowserCallbacks callbacks) {
    if (!impl_->connect()) return std::make_unique<InertBrowser>();
    auto browser = std::make_unique<AvahiBrowser>(impl_.get(), std::move(callbacks));
    browser->start(undotted(type), undotted(domain));
    return browser;
}

void AvahiServiceDiscovery::resolve(const NetServiceRef& service, double timeoutSeconds,
                                    ServiceResolveCallbacks callbacks) {
    if (!service) throw std::logic_error("Invalid parameter not satisfying: service");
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
    if (seen == impl_->instances.end() || seen->second.empty()) {
        impl_->startResolver(*r, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC);
    } else {
        for (const auto& [interface, protocol] : seen->second) {
            impl_->startResolver(*r, interface, protocol);
        }
    }
    if (r->resolvers.empty()) {
        impl_->finishResolution(*r, {NetServiceError::kBadArgument, "cannot resolve"});
        return;
    }
    timeval tv;
    avahi_elapse_time(&tv, static_cast<unsigned>(timeoutSeconds * 1000), 0);
    r->timeout =
        avahi_threaded_poll_get(impl_->poll)
            ->timeout_new(avahi_threaded_poll_get(impl_->poll), &tv, &resolutionTimeout, r.get());
}

std::unique_ptr<ServicePublication> AvahiServiceDiscovery::publish(
    const std::string& type, const std::string& name, uint16_t port, const TXTRecord& txt,
    ServicePublicationCallbacks callbacks) {
    if (!impl_->connect()) return std::make_unique<InertPublication>();
    auto publication = std::make_unique<AvahiPublication>(impl_.get(), std::move(callbacks));
    publication->start(undotted(type), name, port, txt);
    return publication;
}

}  // namespace platform
