#pragma once
// One HomeKit accessory: the bridge or one bridged accessory. Owns its
// services and builds the HAP accessory record with its null-terminated
// array of service records; keeps the accessory's offline state and hands it
// to its services; runs the identify sequence; writes and reads its part of
// the stored accessory list.
//
// Identify: Identify() runs step 1 of nine on the caller's thread (the run
// loop) and the later steps on the timer thread, one step interval apart.
// A request while a sequence runs first waits for a step that is running and
// drops the pending tick, so PerformIdentify never runs on two threads at
// once. Identify() must never be called on the timer thread.
//
// Destruction: a class that overrides PerformIdentify (or anything the timer
// thread calls) calls StopIdentify() first in its own destructor, so that no
// step runs while the object is taken apart.
#include <picojson.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hap/api/HAPAccessory.h"
#include "homekit/characteristics/CharacteristicWriteHandler.h"
#include "homekit/characteristics/HkObjectBase.h"
#include "homekit/services/AccessoryInformationService.h"
#include "homekit/services/PairingService.h"
#include "utils/CompactMutex.h"
#include "utils/Timer.h"

namespace zk::homekit {

class CCharacteristicBase;

class CAccessoryBase : public ICharacteristicWriteHandler,
                       public zk::utils::ITimerReceiver,
                       public CHkObjectBase {
public:
    // Texts placed in the record are copies cut to this many bytes.
    static constexpr size_t kMaxRecordTextBytes = 63;
    // Identify: nine steps, the first at once.
    static constexpr uint8_t kIdentifySteps = 9;

    // Process-wide timings; tests shorten them.
    struct xTimings_t {
        uint32_t identifyStepMs = 500;  // between two identify steps
    };
    static void SetTimings(const xTimings_t& timings);
    static xTimings_t GetTimings();

    CAccessoryBase(std::string name, std::string model, std::string serialNumber, uint64_t aid);
    // From an entry of the stored accessory list: "name", "serial" and
    // "model" as texts (missing: empty), "aid" as a decimal text (missing or
    // not strictly decimal: 0).
    explicit CAccessoryBase(const picojson::object& stored);

    void handleCharacteristicWrite(CCharacteristicBase*) override {}
    ~CAccessoryBase() override;
    // Creates and stores the information and pairing services; subclasses
    // call it first and then store their own services.
    virtual void InitializeAccessory();
    // When the accessory is offered to HomeKit; nothing here.
    virtual void Start() {}
    // Sets "name", "serial", "model" and "aid" (decimal text), all strings,
    // replacing existing entries.
    virtual void GetJson(picojson::object& object) const;
    // One identify step (1 to 9) with what step 1 returned; nothing here.
    virtual int32_t PerformIdentify(uint8_t step, int32_t saved);
    std::string GetLogName() const override { return GetName(); }
    // The name that HomeKit sees (the record and the services' names): the
    // name, or the model when the name is empty. Made valid UTF-8 where it
    // reaches the record or a characteristic.
    std::string GetHomeKitName() const;
    virtual uint64_t GetAid() const { return aid; }
    virtual std::string GetModel() const { return model; }
    virtual std::string GetSerialNumber() const { return serialNumber; }
    // The identify step (timer thread; step 1 on the caller of Identify).
    uint32_t timerFired() override;
    // Appends it, initialises it, sets its parent and builds its record.
    virtual void StoreService(CServiceBase* service);
    virtual void SetWebsocketOffline(bool offline);
    virtual void SetupHAPServicesArray();
    virtual void PrepareHAPAccessory();
    virtual HAPAccessoryCategory GetHAPAccessoryCategory() const {
        return kHAPAccessoryCategory_BridgedAccessory;
    }
    virtual const char* GetHAPAccessoryProductData() const { return nullptr; }

    // The service array, then the record; called once after InitializeAccessory.
    void PrepareHapData();
    const HAPAccessory* GetHAPAccessory() const { return hapAccessory; }
    // The first service whose record has that IID.
    CServiceBase* GetService(uint64_t iid) const;
    void GetCharacteristics(std::vector<CCharacteristicBase*>& list) const;
    // More than the information and pairing services.
    bool HasServices() const { return services.size() > 2; }
    CAccessoryInformationService* GetInformationService() const { return informationService; }
    CPairingService* GetPairingService() const { return pairingService; }

    // Offline = websocket offline or system status offline, handed to every
    // service. Any thread.
    void SetSystemStatusOffline(bool offline);
    void UpdateDeviceOffline();
    bool IsOffline() const { return offline.load(); }
    bool IsWebsocketOffline() const { return websocketOffline.load(); }
    bool IsSystemStatusOffline() const { return systemStatusOffline.load(); }

    // Starts the identify sequence again at step 1 (never on the timer thread).
    void Identify();
    // The record's identify callback: the accessory found through
    // CHomeKitApp::GetAccessory identifies (kHAPError_None), an unknown
    // record gives kHAPError_Unknown.
    static HAPError IdentifyAccessory(HAPAccessoryServer* server, const HAPAccessoryIdentifyRequest* request,
                                      void* context);

protected:
    // Removes the pending identify tick, waiting for a step that is running.
    void StopIdentify();
    // How the timer runs one step; control accessories hold their binding
    // lock around it.
    virtual int32_t RunIdentifyStep(uint8_t step, int32_t saved) { return PerformIdentify(step, saved); }

private:
    void FreeHAPAccessory();

    const std::string serialNumber;
    const std::string model;
    const uint64_t aid;
    std::atomic<bool> offline{false};
    std::atomic<bool> systemStatusOffline{false};
    std::atomic<bool> websocketOffline{false};
    zk::utils::CCompactMutex offlineMutex;  // leaf: keeps the services in step with the last flags
    std::vector<CServiceBase*> services;
    HAPAccessory* hapAccessory = nullptr;
    std::vector<const HAPService*> hapServices;  // null-terminated
    CAccessoryInformationService* informationService = nullptr;
    CPairingService* pairingService = nullptr;
    // Written by step 1 on the caller and by the later steps on the timer
    // thread; the timer's receiver mutex orders the two (Identify removes the
    // tick before step 1 and requests the next one after it).
    uint8_t identifyStep = 0;
    int32_t identifySaved = 0;
    zk::utils::CCompactMutex identifyRequestMutex;  // one Identify() at a time
    // The record's cut copies of name, model and serial number (the serial
    // number's only when it differs from serialNumber).
    std::string recordName;
    std::string recordModel;
    std::string recordSerialNumber;
};

}  // namespace zk::homekit
