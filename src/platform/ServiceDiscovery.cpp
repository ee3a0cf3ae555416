#include "platform/ServiceDiscovery.h"

#include "platform/avahi/AvahiServiceDiscovery.h"

namespace platform {

std::string NetServiceError::description() const {
    return "{ NSNetServicesErrorCode = " + std::to_string(code) + "; reason = \"" + reason +
           "\"; }";
}

ServiceDiscovery& ServiceDiscovery::shared() {
    static auto* instance = new AvahiServiceDiscovery();
    return *instance;
}

}  // namespace platform
