#pragma once
// The server's use of service discovery.
#include <string>

#include "hap/api/HAPPlatform.h"
#include "hap/platform/HAPDNSSDClient.h"

// Registers (or, when registered, updates the TXT record of) "_hap._tcp".
// A registration that fails or dies is made again until it succeeds or is
// stopped (see HAPDiscoveryRegistrar.h); serving goes on meanwhile.
void HAPPlatformServiceDiscoveryRegister(HAPPlatformServiceDiscovery* serviceDiscovery,
                                         const std::string& name, uint16_t port,
                                         const HAPServiceDiscoveryTXT& txt);
// Withdraws the registration and any retry.
void HAPPlatformServiceDiscoveryStop(HAPPlatformServiceDiscovery* serviceDiscovery);
