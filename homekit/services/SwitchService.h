#pragma once
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Switch (IID 64, Name 66): On (67).
class CSwitchService : public CServiceBase {
public:
    CSwitchService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
    COnCharacteristic* On() const { return on; }

private:
    COnCharacteristic* on = nullptr;
};

}  // namespace zk::homekit
