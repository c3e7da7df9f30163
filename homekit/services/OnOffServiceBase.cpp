/*
 * Implements services whose one function is an on/off value; a derived class differs just in the
 * constants it passes to the constructor.
 */
#include "homekit/services/OnOffServiceBase.h"

#include "homekit/services/ServiceConfig.h"

namespace zk::homekit {

// The debugDescription pointer is kept, not the text, so callers must pass a string that outlives
// the service, such as a literal.
COnOffServiceBase::COnOffServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid,
                                     uint64_t onIid, const char* debugDescription, bool primary)
    : CServiceBase(std::move(name), type, iid, nameIid, primary),
      onIid(onIid),
      debugDescription(debugDescription) {}

void COnOffServiceBase::InitializeService() {
    CServiceBase::InitializeService();
    // The On IID differs per service, so it comes from the constructor.
    on = Configured(new COnCharacteristic(onIid), "on", kPermsReadWriteEvents);
    StoreCharacteristic(on);
}

void COnOffServiceBase::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc(debugDescription);
}

}  // namespace zk::homekit
