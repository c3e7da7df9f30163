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
    const char* interfaceName;  // an IPv4 or IPv6 address; null: every address of both families
    uint16_t port;              // 0: the system chooses
    size_t maxConcurrentTCPStreams;
};
struct HAPPlatformTCPStreamManager {
    const char* interfaceName;
    uint16_t port;
    size_t maxConcurrentTCPStreams;
    uint16_t boundPort;  // the port actually bound while the server listens
    // The port of the last listener: with port 0 the next listener takes it
    // again while it is free, so that a restarted server keeps its address.
    uint16_t previousPort;
};
void HAPPlatformTCPStreamManagerCreate(HAPPlatformTCPStreamManager* manager,
                                       const HAPPlatformTCPStreamManagerOptions* options);
// The port the server listens on (0 while not listening).
uint16_t HAPPlatformTCPStreamManagerGetListenerPort(const HAPPlatformTCPStreamManager* manager);

// DNS-SD announcement of the IP transport.
class HAPDNSSDClient;
struct HAPPlatformServiceDiscoveryOptions {
    const char* interfaceName;
};
struct HAPPlatformServiceDiscovery {
    const char* interfaceName;
    HAPDNSSDClient* client;  // null: the system's daemon (tests put a fake here)
    void* impl;              // the registration and its retries while the server announces itself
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
void HAPPlatformMFiTokenAuthCreate(HAPPlatformMFiTokenAuth* mfiTokenAuth,
                                   const HAPPlatformMFiTokenAuthOptions* options);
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
