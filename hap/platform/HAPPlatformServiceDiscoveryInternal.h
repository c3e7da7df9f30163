#pragma once
// The server's use of service discovery.
#include <string>
#include <utility>
#include <vector>

#include "hap/api/HAPPlatform.h"

typedef std::vector<std::pair<std::string, std::string>> HAPServiceDiscoveryTXT;

// Registers (or, when registered, updates the TXT record of) "_hap._tcp".
// A failure (no daemon) is logged once per registration; serving goes on.
void HAPPlatformServiceDiscoveryRegister(HAPPlatformServiceDiscovery* serviceDiscovery, const std::string& name,
                                         uint16_t port, const HAPServiceDiscoveryTXT& txt);
void HAPPlatformServiceDiscoveryStop(HAPPlatformServiceDiscovery* serviceDiscovery);
bool HAPPlatformServiceDiscoveryIsRegistered(const HAPPlatformServiceDiscovery* serviceDiscovery);
