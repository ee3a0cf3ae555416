// AvahiServiceDiscovery: publishing services.
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "platform/avahi/AvahiServiceDiscoveryImpl.h"

namespace platform {

using namespace avahi;

namespace {

// Keeps the arguments of the publication, so that the entry group can be built afresh for each new
// client. `group_` is null while nothing is published, and `withdrawn_` stops further attempts
// even after a reconnection.
class AvahiPublication final : public ServicePublication, public ClientObject {
  public:
    AvahiPublication(Impl* impl, ServicePublicationCallbacks callbacks)
        : impl_(impl), callbacks_(std::move(callbacks)) {}

    ~AvahiPublication() override {
        // Reports still queued are skipped from here on; the lock then keeps the group's callback
        // out while the group is freed.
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
        // The arguments are stored before this, because clientRunning() reads them. If the client
        // is not running yet, its callback starts the publication later.
        impl_->objects.insert(this);
        if (impl_->running) clientRunning();
    }

    void clientRunning() override {
        if (group_ || withdrawn_) return;
        group_ = avahi_entry_group_new(impl_->client, &callback, this);
        if (!group_) {
            // `withdrawn_` stays false, so the next client to reach the running state tries again.
            fail(NetServiceError::kUnknown, avahi_client_errno(impl_->client));
            return;
        }
        AvahiStringList* list = nullptr;
        auto entries = txtRecordEntries(txt_);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {  // the list prepends
            list = avahi_string_list_add_arbitrary(
                list, reinterpret_cast<const uint8_t*>(it->data()), it->size());
        }
        // An empty name publishes under the host name the daemon reports, asked again for each new
        // client.
        const char* serviceName =
            name_.empty() ? avahi_client_get_host_name(impl_->client) : name_.c_str();
        // The null domain and host leave both to Avahi's defaults. Avahi copies the TXT list, so
        // it is freed right after, whether or not the call succeeded.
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
        // Adding only fills the group; the commit makes the daemon announce it. Success is
        // reported later, through the established state in callback().
        rc = avahi_entry_group_commit(group_);
        if (rc < 0) fail(NetServiceError::kUnknown, rc);
    }

    // The group has to go before its client is freed. The null pointer lets clientRunning() build
    // a new one, unless the publication was withdrawn.
    void clientLost() override {
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
    }

  private:
    static void callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiPublication*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // This comes once for each established group, so `registered` is called again
                // after the daemon has returned.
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

    // Called with the poll lock held; the error reaches the caller on the main queue, unless the
    // publication is destroyed first.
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

std::unique_ptr<ServicePublication> AvahiServiceDiscovery::publish(
    const std::string& type, const std::string& name, uint16_t port, const TXTRecord& txt,
    ServicePublicationCallbacks callbacks) {
    // Without a daemon the caller gets a handle that does nothing, and no failure is reported
    // through the callbacks.
    if (!impl_->connect()) return std::make_unique<InertPublication>();
    auto publication = std::make_unique<AvahiPublication>(impl_.get(), std::move(callbacks));
    // Only the type loses its trailing dots; the name is passed on unchanged, since a dot at its
    // end belongs to it.
    publication->start(undotted(type), name, port, txt);
    return publication;
}

}  // namespace platform
