#pragma once
// A HomeKit service: owns its characteristics, builds the HAP service record
// with its null-terminated array of characteristic records, and carries its
// accessory's offline state down to them.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hap/api/HAPAccessory.h"
#include "homekit/characteristics/HkObjectBase.h"
#include "homekit/characteristics/NameCharacteristic.h"

namespace zk::homekit {

class CAccessoryBase;
class CCharacteristicBase;

class CServiceBase : public CHkObjectBase {
public:
    CServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid, bool primary);
    CServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid);
    CServiceBase(const HAPUUID* type, uint64_t iid, bool primary);
    CServiceBase(const HAPUUID* type, uint64_t iid);
    ~CServiceBase() override;

    // Creates the Name characteristic (when the Name IID is not 0); concrete
    // services call it first and then store their own characteristics.
    virtual void InitializeService();
    virtual void SetDeviceOffline(bool offline);
    // Zeroes the record and fills it; concrete services then set their own
    // debug description.
    virtual void PrepareHAPService(const HAPUUID* type, uint64_t iid);
    virtual CNameCharacteristic* PrepareNameCharacteristic(const std::string& name, uint64_t iid);

    // Appends it, sets its parent, builds its record and copies the offline flag.
    void StoreCharacteristic(CCharacteristicBase* characteristic);
    // Appends a characteristic that the services of every accessory share
    // (a fixed record the HAP layer answers from the accessory record): its
    // maker built its record once and keeps it for the process; the service
    // neither owns it nor sets its parent or offline flag.
    void StoreSharedCharacteristic(CCharacteristicBase* characteristic);
    // Retires the characteristics this service owns (see
    // CCharacteristicBase::Retire); shared ones stay in service.
    void RetireCharacteristics();
    void PrepareHapData();
    void SetupHAPCharacteristicArray();

    const HAPService* GetHAPService() const { return &hapService; }
    // Kept beside GetHAPService, though nothing reads the array on its own yet.
    const HAPCharacteristic* const* GetHAPCharacteristics() const { return hapCharacteristics.data(); }
    CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* record) const;
    void GetCharacteristics(std::vector<CCharacteristicBase*>& list) const;
    CNameCharacteristic* Name() const { return nameCharacteristic; }
    void SetParentAccessory(CAccessoryBase* accessory) { parentAccessory = accessory; }
    CAccessoryBase* GetParentAccessory() const { return parentAccessory; }
    bool GetDeviceOffline() const { return offline.load(); }
    uint64_t GetIID() const { return iid; }
    bool IsPrimary() const { return primary; }

protected:
    // For PrepareHAPService overrides, after the base has filled the record.
    void setServiceDebugDesc(const char* text) { hapService.debugDescription = text; }

private:
    std::atomic<bool> offline{false};
    CNameCharacteristic* nameCharacteristic = nullptr;
    const uint64_t nameIid;
    bool IsShared(size_t index) const { return index < 64 && (sharedMask >> index & 1) != 0; }

    std::vector<CCharacteristicBase*> characteristics;
    uint64_t sharedMask = 0;                                   // bit i: characteristics[i] is shared
    std::vector<const HAPCharacteristic*> hapCharacteristics;  // null-terminated
    CAccessoryBase* parentAccessory = nullptr;
    HAPService hapService{};
    const HAPUUID* const type;
    const uint64_t iid;
    const bool primary;
};

}  // namespace zk::homekit
