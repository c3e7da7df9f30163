#include "homekit/services/LightBulbService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CLightBulbService::CLightBulbService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_LightBulb, 48, 50, primary) {}

void CLightBulbService::InitializeService() {
    CServiceBase::InitializeService();
    on = Configured(new COnCharacteristic(51), "on", kPermsReadWriteEvents);
    StoreCharacteristic(on);
}

void CLightBulbService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("lightbulb");
}

}  // namespace zk::homekit
