#pragma once
// One HomeKit accessory: the bridge or one bridged accessory. Owns its
// services and builds the HAP accessory record with its null-terminated
// array of service records. So far the record part; identify, offline state
// and the stored list entry come with the accessory classes.
#include <cstdint>
#include <string>
#include <vector>

#include "hap/api/HAPAccessory.h"
#include "homekit/characteristics/CharacteristicWriteHandler.h"
#include "homekit/characteristics/HkObjectBase.h"
#include "homekit/services/AccessoryInformationService.h"
#include "homekit/services/PairingService.h"
#include "utils/Timer.h"

namespace zk::homekit {

class CCharacteristicBase;

class CAccessoryBase : public ICharacteristicWriteHandler, public zk::utils::ITimerReceiver, public CHkObjectBase {
public:
    // Texts placed in the record are copies cut to this many bytes.
    static constexpr size_t kMaxRecordTextBytes = 63;

    CAccessoryBase(std::string name, std::string model, std::string serialNumber, uint64_t aid);

    void handleCharacteristicWrite(CCharacteristicBase*) override {}
    ~CAccessoryBase() override;
    // Creates and stores the information and pairing services; subclasses
    // call it first and then store their own services.
    virtual void InitializeAccessory();
    std::string GetLogName() const override { return GetName(); }
    virtual uint64_t GetAid() const { return aid; }
    virtual std::string GetModel() const { return model; }
    virtual std::string GetSerialNumber() const { return serialNumber; }
    uint32_t timerFired() override { return 0; }
    // Appends it, initialises it, sets its parent and builds its record.
    virtual void StoreService(CServiceBase* service);
    virtual void SetupHAPServicesArray();
    virtual void PrepareHAPAccessory();
    virtual HAPAccessoryCategory GetHAPAccessoryCategory() const { return kHAPAccessoryCategory_BridgedAccessory; }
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

private:
    void FreeHAPAccessory();

    const std::string serialNumber;
    const std::string model;
    const uint64_t aid;
    std::vector<CServiceBase*> services;
    HAPAccessory* hapAccessory = nullptr;
    std::vector<const HAPService*> hapServices;  // null-terminated
    CAccessoryInformationService* informationService = nullptr;
    CPairingService* pairingService = nullptr;
    // The record's cut copies of name, model and serial number.
    std::string recordName;
    std::string recordModel;
    std::string recordSerialNumber;
};

}  // namespace zk::homekit
