/*
 * Builds a humidity sensor service with a single read-and-notify percentage value. The base
 * constructor takes the IIDs, InitializeService creates the characteristic, and PrepareHAPService
 * labels the finished record.
 */
#include "homekit/services/HumiditySensorService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CHumiditySensorService::CHumiditySensorService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_HumiditySensor, 96, 97, primary) {}

void CHumiditySensorService::InitializeService() {
    CServiceBase::InitializeService();
    humidity = Configured(
        new CFloatCharacteristic("RelHumidity", &kHAPCharacteristicType_CurrentRelativeHumidity, 98),
        "relative-humidity.current", kPermsReadEvents, kHAPCharacteristicUnits_Percentage);
    // Range and step are set before StoreCharacteristic, because storing is what builds the HAP
    // record.
    humidity->SetValueRange(0, 100, 1);
    StoreCharacteristic(humidity);
}

void CHumiditySensorService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    // Must follow the base call, which zeroes the whole record.
    setServiceDebugDesc("sensor.humidity");
}

}  // namespace zk::homekit
