/*
 * Declares the humidity sensor service, a CServiceBase with one float characteristic.
 */
#pragma once
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Humidity sensor (IID 96, Name 97): current relative humidity 98.
class CHumiditySensorService : public CServiceBase {
public:
    CHumiditySensorService(std::string name, bool primary);
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
    CFloatCharacteristic* Humidity() const { return humidity; }

private:
    // Null until InitializeService runs; afterwards the base class owns the object and deletes it.
    CFloatCharacteristic* humidity = nullptr;
};

}  // namespace zk::homekit
