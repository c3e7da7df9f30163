#pragma once
// The HomeKit application. So far: the setup data received from the host
// (setup ID, token UUID), the key-value store's application hooks, the
// provisioning of the setup code with the setup page, and the sessions and
// lookups that the accessory model calls.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/api/HAPPlatformKeyValueStore.h"

struct HAPAccessory;
struct HAPAccessoryServer;
struct HAPCharacteristic;
struct HAPService;
struct HAPSession;

namespace hk::test {
class HomeKitAppTestAccess;
}

namespace zk::homekit {

class CAccessoryBase;
class CCharacteristicBase;
class IAccessoryLookup;
class INotificationSink;

class CHomeKitApp {
public:
    // The one application, allocated on first use and never destroyed: the
    // timer and run loop threads may reach it while the process ends.
    static CHomeKitApp* Instance();
    virtual ~CHomeKitApp();

    // Exactly 4 characters of [0-9A-Z]; kept as a terminated 5-byte text.
    bool StoreSetupId(const char* data, size_t length);
    // At least as many bytes as held so far (16 at first).
    bool StoreMFiTokenUuid(const uint8_t* data, size_t length);

    // The key-value store's hooks (see KVStoreHooks.h): true when handled.
    bool GetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, void* bytes,
                       size_t maxBytes, size_t* numBytes, bool* found);
    bool SetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, const void* bytes,
                       size_t numBytes);
    void ReceivedMFiTokenFromHomeKit(const void* bytes, size_t numBytes);

    // ==== Provisioning and setup page (HomeKitAppProvisioning.cpp) ====
    // Records in the key-value folder: "40.10" salt and verifier (400 bytes),
    // "40.11" setup ID (5), "40.12" setup code (11), all owner-only. The page
    // files "web/homekit.html" and "web/homekit.svg" keep the default mode:
    // the host reads them. Runs on the run loop thread; the setup code, salt
    // and verifier never reach a log line.
    bool IsProvisioned();
    bool Provision();
    bool GenerateSetupPayload(HAPSetupPayload* payload, const HAPSetupCode* code, const HAPSetupID* id);
    bool WriteSetupInfo(const HAPSetupInfo* info);
    bool WriteSetupID(const HAPSetupID* id);
    bool ReadSetupID(HAPSetupID* id);
    bool WriteSetupCode(const HAPSetupCode* code);
    bool ReadSetupCode(HAPSetupCode* code);
    bool IsSetupCodeFileReady();
    bool CreateSetupCodeFile();
    bool WriteSetupCodeFile(const HAPSetupPayload* payload, const HAPSetupCode* code);
    // "" after an error line.
    std::string GetSetupPayload();
    std::string GetSetupCode();
    // The key-value folder, created owner-only when missing (its parents as
    // any plugin folder).
    bool EnsureKeyValueFolder();

    // The bridge's HAP record, which the setup payload needs. It comes from a
    // provider: the accessory factory's bridge record once the factory is
    // wired in; null while none is set.
    using BridgeRecordProvider = std::function<const HAPAccessory*()>;
    void SetBridgeRecordProvider(BridgeRecordProvider provider);
    const HAPAccessory* GetBridgeAccessoryRecord();

    // The QR code's rendering: HTML page size in pixels, and the borders in
    // modules of the HTML page and of the SVG file.
    struct xSetupPageLayout_t {
        int pixelSize = 240;
        int htmlBorder = 2;
        int svgBorder = 4;
    };
    void SetSetupPageLayout(const xSetupPageLayout_t& layout);
    // ==== end of provisioning and setup page ====

    // --- Sessions, pairing state and the accessory model's lookups ---
    // (HomeKitAppSessions.cpp). The session table and the paired flag are
    // kept on the run loop thread, where the characteristics read them.
    using SessionTable = std::map<HAPSession*, int>;  // session -> pairing ID at accept
    const SessionTable& GetActiveHAPSessions() const { return sessions; }
    // False while no accessory server exists.
    bool IsPaired() const;
    HAPAccessoryServer* GetAccessoryServer() const { return accessoryServer.load(); }
    // The live pairing ID that the server keeps for the session (-1 before
    // pair-verify), not the one stored at accept.
    int GetHAPSessionPairingId(const HAPSession* session) const;
    // Through the installed lookup; null without one.
    CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic, const HAPService* service,
                                           const HAPAccessory* accessory);
    CAccessoryBase* GetAccessory(const HAPAccessory* accessory);
    void SetAccessoryLookup(IAccessoryLookup* lookup) { accessoryLookup.store(lookup); }
    // Through the installed sink; without one a notification is dropped and
    // a removal does nothing.
    void ScheduleCharacteristicNotification(CCharacteristicBase* characteristic);
    void RemoveCharacteristicFromNotificationSchedule(CCharacteristicBase* characteristic);
    void SetNotificationSink(INotificationSink* sink) { notificationSink.store(sink); }

private:
    friend class hk::test::HomeKitAppTestAccess;
    SessionTable sessions;
    std::atomic<bool> paired{false};
    std::atomic<HAPAccessoryServer*> accessoryServer{nullptr};
    std::atomic<IAccessoryLookup*> accessoryLookup{nullptr};
    std::atomic<INotificationSink*> notificationSink{nullptr};
    // --- end of sessions and lookups ---

private:
    CHomeKitApp() = default;
    CHomeKitApp(const CHomeKitApp&) = delete;
    CHomeKitApp& operator=(const CHomeKitApp&) = delete;

    std::mutex mtx;  // guards the two buffers and their sizes
    uint8_t* setupId = nullptr;
    size_t setupIdSize = 5;
    uint8_t* mfiTokenUuid = nullptr;
    size_t mfiTokenUuidSize = 16;

    // ==== Provisioning and setup page ====
    std::mutex provisioningMutex;  // a leaf: guards the provider and the layout
    BridgeRecordProvider bridgeRecordProvider;
    xSetupPageLayout_t setupPageLayout;
    // ==== end of provisioning and setup page ====
};

}  // namespace zk::homekit
