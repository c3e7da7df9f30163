#pragma once
// Platform objects handed to the accessory server.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPBase.h"
#include "hap/api/HAPPlatformKeyValueStore.h"

// Accessory setup: serves setup info, setup ID and setup code from the store.
struct HAPPlatformAccessorySetupOptions {
    HAPPlatformKeyValueStore* keyValueStore;
};
struct HAPPlatformAccessorySetup {
    HAPPlatformKeyValueStore* keyValueStore;
};
void HAPPlatformAccessorySetupCreate(HAPPlatformAccessorySetup* accessorySetup,
                                     const HAPPlatformAccessorySetupOptions* options);

// TCP listener of the IP transport.
struct HAPPlatformTCPStreamManagerOptions {
    const char* interfaceName;  // null: all interfaces
    uint16_t port;              // 0: the system chooses
    size_t maxConcurrentTCPStreams;
};
struct HAPPlatformTCPStreamManager {
    const char* interfaceName;
    uint16_t port;
    size_t maxConcurrentTCPStreams;
    uint16_t boundPort;  // the port actually bound while the server listens
};
void HAPPlatformTCPStreamManagerCreate(HAPPlatformTCPStreamManager* manager,
                                       const HAPPlatformTCPStreamManagerOptions* options);
// The port the server listens on (0 while not listening).
uint16_t HAPPlatformTCPStreamManagerGetListenerPort(const HAPPlatformTCPStreamManager* manager);

// DNS-SD announcement of the IP transport.
struct HAPPlatformServiceDiscoveryOptions {
    const char* interfaceName;
};
struct HAPPlatformServiceDiscovery {
    const char* interfaceName;
    void* impl;  // the registration while one exists
};
void HAPPlatformServiceDiscoveryCreate(HAPPlatformServiceDiscovery* serviceDiscovery,
                                       const HAPPlatformServiceDiscoveryOptions* options);

// Software token authentication: the token and its UUID live in the store.
struct HAPPlatformMFiTokenAuthOptions {
    HAPPlatformKeyValueStore* keyValueStore;
};
struct HAPPlatformMFiTokenAuth {
    HAPPlatformKeyValueStore* keyValueStore;
};
void HAPPlatformMFiTokenAuthCreate(HAPPlatformMFiTokenAuth* mfiTokenAuth, const HAPPlatformMFiTokenAuthOptions* options);
bool HAPPlatformMFiTokenAuthIsProvisioned(HAPPlatformMFiTokenAuth* mfiTokenAuth);

struct HAPPlatform {
    HAPPlatformKeyValueStore* keyValueStore;
    HAPPlatformAccessorySetup* accessorySetup;
    struct {
        HAPPlatformTCPStreamManager* tcpStreamManager;
        HAPPlatformServiceDiscovery* serviceDiscovery;
    } ip;
    struct {
        HAPPlatformMFiTokenAuth* mfiTokenAuth;
    } authentication;
};
