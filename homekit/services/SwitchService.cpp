#include "homekit/services/SwitchService.h"

#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

CSwitchService::CSwitchService(std::string name, bool primary)
    : CServiceBase(std::move(name), &kHAPServiceType_Switch, 64, 66, primary) {}

void CSwitchService::InitializeService() {
    CServiceBase::InitializeService();
    on = Configured(new COnCharacteristic(67), "on", kPermsReadWriteEvents);
    StoreCharacteristic(on);
}

void CSwitchService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("switch");
}

}  // namespace zk::homekit
