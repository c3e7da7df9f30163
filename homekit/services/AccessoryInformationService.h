#pragma once
#include "homekit/characteristics/StringCharacteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Accessory information (IID 1, Name 5): served by the HAP layer's handlers
// from the accessory record; never offline.
class CAccessoryInformationService : public CServiceBase {
public:
    // `productData` (16 hex digits, or null) adds the ProductData characteristic.
    CAccessoryInformationService(std::string name, std::string serialNumber, const char* productData);
    void InitializeService() override;
    void SetDeviceOffline(bool) override {}
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
    CNameCharacteristic* PrepareNameCharacteristic(const std::string& name, uint64_t iid) override;

private:
    const std::string serialNumber;
    const char* const productData;
};

}  // namespace zk::homekit
