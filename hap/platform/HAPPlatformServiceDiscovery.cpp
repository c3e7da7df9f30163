#include <arpa/inet.h>
#include <dns_sd.h>

#include <string>

#include "hap/platform/HAPLog.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/platform/HAPPlatformServiceDiscoveryInternal.h"

namespace {
struct Registration {
    DNSServiceRef ref = nullptr;
    HAPPlatformRunLoopSourceRef source = 0;
    bool hasSource = false;
};

void BuildTXT(TXTRecordRef* record, const HAPServiceDiscoveryTXT& txt) {
    TXTRecordCreate(record, 0, nullptr);
    for (const auto& [key, value] : txt) {
        TXTRecordSetValue(record, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
    }
}

void OnRegistered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name, const char*, const char*,
                  void*) {
    if (error != kDNSServiceErr_NoError) {
        HAPLogError("DNS-SD registration failed: " + std::to_string(error));
    } else {
        HAPLogInfo(std::string("DNS-SD registered as ") + (name ? name : ""));
    }
}

void OnReadable(HAPPlatformRunLoopSourceRef, int, bool, bool, void* context) {
    auto* reg = static_cast<Registration*>(context);
    if (reg->ref) DNSServiceProcessResult(reg->ref);
}
}  // namespace

void HAPPlatformServiceDiscoveryCreate(HAPPlatformServiceDiscovery* serviceDiscovery,
                                       const HAPPlatformServiceDiscoveryOptions* options) {
    if (!serviceDiscovery) return;
    serviceDiscovery->interfaceName = options ? options->interfaceName : nullptr;
    serviceDiscovery->impl = nullptr;
}

bool HAPPlatformServiceDiscoveryIsRegistered(const HAPPlatformServiceDiscovery* serviceDiscovery) {
    return serviceDiscovery && serviceDiscovery->impl;
}

void HAPPlatformServiceDiscoveryRegister(HAPPlatformServiceDiscovery* serviceDiscovery, const std::string& name,
                                         uint16_t port, const HAPServiceDiscoveryTXT& txt) {
    if (!serviceDiscovery) return;
    TXTRecordRef record;
    BuildTXT(&record, txt);
    auto* reg = static_cast<Registration*>(serviceDiscovery->impl);
    if (reg) {
        DNSServiceErrorType e = DNSServiceUpdateRecord(reg->ref, nullptr, 0, TXTRecordGetLength(&record),
                                                       TXTRecordGetBytesPtr(&record), 0);
        if (e != kDNSServiceErr_NoError) HAPLogError("DNS-SD update failed: " + std::to_string(e));
        TXTRecordDeallocate(&record);
        return;
    }
    reg = new Registration();
    DNSServiceErrorType e =
        DNSServiceRegister(&reg->ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), "_hap._tcp", nullptr, nullptr,
                           htons(port), TXTRecordGetLength(&record), TXTRecordGetBytesPtr(&record), OnRegistered, reg);
    TXTRecordDeallocate(&record);
    if (e != kDNSServiceErr_NoError) {
        HAPLogError("DNS-SD registration not possible (" + std::to_string(e) + "), serving without it");
        delete reg;
        return;
    }
    int fd = DNSServiceRefSockFD(reg->ref);
    if (fd >= 0 && HAPPlatformRunLoopRegisterFileDescriptor(fd, true, false, OnReadable, reg, &reg->source) == 0) {
        reg->hasSource = true;
    }
    serviceDiscovery->impl = reg;
}

void HAPPlatformServiceDiscoveryStop(HAPPlatformServiceDiscovery* serviceDiscovery) {
    if (!serviceDiscovery || !serviceDiscovery->impl) return;
    auto* reg = static_cast<Registration*>(serviceDiscovery->impl);
    if (reg->hasSource) HAPPlatformRunLoopUnregisterFileDescriptor(reg->source);
    DNSServiceRefDeallocate(reg->ref);
    delete reg;
    serviceDiscovery->impl = nullptr;
}
