#pragma once
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// A service of one On characteristic (r w e) after its Name: the light bulb
// and the switch.
class COnOffServiceBase : public CServiceBase {
public:
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
    COnCharacteristic* On() const { return on; }

protected:
    COnOffServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid, uint64_t onIid,
                      const char* debugDescription, bool primary);

private:
    COnCharacteristic* on = nullptr;
    const uint64_t onIid;
    const char* const debugDescription;
};

}  // namespace zk::homekit
