/*
 * Declares the security system service, which adds typed pointers to its two state characteristics
 * on top of the list kept by CServiceBase.
 */
#pragma once
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Security system (IID 288, Name 289): current 290 and target 291 state.
class CSecuritySystemService : public CServiceBase {
public:
    CSecuritySystemService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;

    CUInt8Characteristic* CurrentState() const { return currentState; }
    CUInt8Characteristic* TargetState() const { return targetState; }

private:
    // Both are null until InitializeService runs. They are borrowed: the base class deletes the
    // objects.
    CUInt8Characteristic* currentState = nullptr;
    CUInt8Characteristic* targetState = nullptr;
};

}  // namespace zk::homekit
