#pragma once
// How the application finds the objects behind the HAP records that the
// accessory server passes to callbacks (the accessory factory answers).
struct HAPAccessory;
struct HAPCharacteristic;
struct HAPService;

namespace zk::homekit {

class CAccessoryBase;
class CCharacteristicBase;

class IAccessoryLookup {
public:
    virtual ~IAccessoryLookup() = default;
    // The characteristic whose record it is (found by the accessory's aid, the
    // service's iid, then the record), or null.
    virtual CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic,
                                                   const HAPService* service,
                                                   const HAPAccessory* accessory) = 0;
    virtual CAccessoryBase* GetAccessory(const HAPAccessory* accessory) = 0;
};

}  // namespace zk::homekit
