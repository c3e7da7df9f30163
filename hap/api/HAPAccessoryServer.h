#pragma once
// The HAP accessory server over IP.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPAccessory.h"
#include "hap/api/HAPPlatform.h"

// The application allocates it zeroed; the server keeps its state behind `impl`.
struct HAPAccessoryServer {
    void* impl;
};

// One controller connection. Opaque; see HAPSessionGetPairingID.
struct HAPSession;

// The pairing of the controller behind the session, -1 before pair-verify.
int HAPSessionGetPairingID(const HAPSession* session);

enum HAPAccessoryServerState : uint8_t {
    kHAPAccessoryServerState_Idle = 0,
    kHAPAccessoryServerState_Running = 1,
    kHAPAccessoryServerState_Stopping = 2,
};

struct HAPAccessoryServerTransport {
    const char* name;
};
extern const HAPAccessoryServerTransport kHAPAccessoryServerTransport_IP;

struct HAPIPByteBuffer {
    void* bytes;
    size_t numBytes;
};

// One subscription of a session: the characteristic by its accessory and IID.
struct HAPIPEventNotification {
    uint64_t aid;
    uint64_t iid;
    bool flag;
};
struct HAPIPReadContext {
    uint64_t aid;
    uint64_t iid;
    int status;
};
struct HAPIPWriteContext {
    uint64_t aid;
    uint64_t iid;
    int status;
};

struct HAPIPSession {
    HAPIPByteBuffer inboundBuffer;
    HAPIPByteBuffer outboundBuffer;
    HAPIPEventNotification* eventNotifications;
    size_t numEventNotifications;
};

struct HAPIPAccessoryServerStorage {
    HAPIPSession* sessions;
    size_t numSessions;
    HAPIPReadContext* readContexts;
    size_t numReadContexts;
    HAPIPWriteContext* writeContexts;
    size_t numWriteContexts;
    HAPIPByteBuffer scratchBuffer;
};

struct HAPAccessoryServerOptions {
    size_t maxPairings;
    struct {
        const HAPAccessoryServerTransport* transport;
        HAPIPAccessoryServerStorage* accessoryServerStorage;
    } ip;
    // A connection that has not completed pair-verify this long after it was
    // accepted is closed (0: 10000); one that started pair-setup may take
    // pairSetupTimeoutMs (0: 60000).
    uint32_t unverifiedTimeoutMs;
    uint32_t pairSetupTimeoutMs;
};

struct HAPAccessoryServerCallbacks {
    void (*handleUpdatedState)(HAPAccessoryServer* server, void* context);
    void (*handleSessionAccept)(HAPAccessoryServer* server, HAPSession* session, void* context);
    void (*handleSessionInvalidate)(HAPAccessoryServer* server, HAPSession* session, void* context);
};

// Every function below runs on the run loop thread, apart from
// HAPAccessoryServerGetState, which any thread may call. Start and Stop
// change the state before they return; handleUpdatedState follows from the
// loop. Raising an event only marks it: the value is read through the read
// callback, with the session, on a later turn of the loop.
//
// Create fails (and leaves the server without state, so that it stays idle)
// when the accessory's identity cannot be loaded or stored.
HAPError HAPAccessoryServerCreate(HAPAccessoryServer* server, const HAPAccessoryServerOptions* options,
                                  const HAPPlatform* platform, const HAPAccessoryServerCallbacks* callbacks,
                                  void* context);
void HAPAccessoryServerRelease(HAPAccessoryServer* server);
HAPAccessoryServerState HAPAccessoryServerGetState(HAPAccessoryServer* server);
void HAPAccessoryServerStartBridge(HAPAccessoryServer* server, const HAPAccessory* bridgeAccessory,
                                   const HAPAccessory* const* bridgedAccessories, bool configurationChanged);
void HAPAccessoryServerStop(HAPAccessoryServer* server);
bool HAPAccessoryServerIsPaired(HAPAccessoryServer* server);
HAPError HAPAccessoryServerGetCN(HAPPlatformKeyValueStore* keyValueStore, uint16_t* configurationNumber);
// Forgets the failed pair-setup attempts and the back-off they started: the
// next pair-setup is taken at once (the owner has reset the accessory).
HAPError HAPAccessoryServerResetPairSetupAttempts(HAPPlatformKeyValueStore* keyValueStore);
void HAPAccessoryServerSessionCleanup(HAPAccessoryServer* server, uint64_t idleSeconds);
void HAPAccessoryServerRaiseEvent(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                                  const HAPService* service, const HAPAccessory* accessory);
void HAPAccessoryServerRaiseEventOnSession(HAPAccessoryServer* server,
                                           const HAPCharacteristic* characteristic, const HAPService* service,
                                           const HAPAccessory* accessory, const HAPSession* session);
