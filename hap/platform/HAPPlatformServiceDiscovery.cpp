/*
 * Ties the service discovery object to a hap::DiscoveryRegistrar that it owns through impl. Create
 * must come first, because it sets impl to null without freeing anything; the first Register makes
 * the registrar, later ones reuse it, and Stop deletes it, after which Register can start anew.
 */
#include "hap/platform/HAPDiscoveryRegistrar.h"
#include "hap/platform/HAPPlatformServiceDiscoveryInternal.h"

namespace {
hap::DiscoveryRegistrar* Impl(const HAPPlatformServiceDiscovery* serviceDiscovery) {
    return serviceDiscovery ? static_cast<hap::DiscoveryRegistrar*>(serviceDiscovery->impl) : nullptr;
}
}  // namespace

void HAPPlatformServiceDiscoveryCreate(HAPPlatformServiceDiscovery* serviceDiscovery,
                                       const HAPPlatformServiceDiscoveryOptions* options) {
    if (!serviceDiscovery) return;
    serviceDiscovery->interfaceName = options ? options->interfaceName : nullptr;
    serviceDiscovery->client = nullptr;
    serviceDiscovery->impl = nullptr;
}

void HAPPlatformServiceDiscoveryRegister(HAPPlatformServiceDiscovery* serviceDiscovery,
                                         const std::string& name, uint16_t port,
                                         const HAPServiceDiscoveryTXT& txt) {
    if (!serviceDiscovery) return;
    // The client is chosen once, here: one set later is used only after Stop and another Register.
    if (!serviceDiscovery->impl) {
        serviceDiscovery->impl = new hap::DiscoveryRegistrar(
            serviceDiscovery->client ? serviceDiscovery->client : HAPDNSSDSystemClient());
    }
    Impl(serviceDiscovery)->Register(name, port, txt);
}

void HAPPlatformServiceDiscoveryStop(HAPPlatformServiceDiscovery* serviceDiscovery) {
    if (!serviceDiscovery) return;
    delete Impl(serviceDiscovery);  // withdraws the registration and any retry
    serviceDiscovery->impl = nullptr;
}
