/*
 * Supplies the parts of discovery that do not depend on the backend: the error text, the shared
 * instance and a resolve that logs its failures.
 */
#include "platform/ServiceDiscovery.h"

#include "platform/SystemLog.h"
#include "platform/avahi/AvahiServiceDiscovery.h"

namespace platform {

std::string NetServiceError::description() const {
    return "{ NSNetServicesErrorCode = " + std::to_string(code) + "; reason = \"" + reason +
           "\"; }";
}

ServiceDiscovery& ServiceDiscovery::shared() {
    // Initialised once even when several threads call first; held by pointer, so no destructor
    // runs at exit.
    static auto* instance = new AvahiServiceDiscovery();
    return *instance;
}

void ServiceDiscovery::resolveLoggingFailure(const NetServiceRef& service, double timeoutSeconds,
                                             std::function<void(const NetServiceRef&)> resolved) {
    resolve(service, timeoutSeconds,
            {std::move(resolved), [](const NetServiceRef&, const NetServiceError& error) {
                 systemLogf("netService:didNotResolve:%s", error.description().c_str());
             }});
}

}  // namespace platform
