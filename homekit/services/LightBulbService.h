#pragma once
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Light bulb (IID 48, Name 50): On (51).
class CLightBulbService : public CServiceBase {
public:
    CLightBulbService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
    COnCharacteristic* On() const { return on; }

private:
    COnCharacteristic* on = nullptr;
};

}  // namespace zk::homekit
