/*
 * Represents the bridge itself, with a fixed aid and a protocol information service but no bound
 * control, and hands identify requests to the plugin.
 */
#include "homekit/accessories/QbBridgeAccessory.h"

#include "homekit/IPluginServices.h"
#include "homekit/accessories/HkHelper.h"
#include "homekit/services/ProtocolInformationService.h"

namespace zk::homekit {

CQbBridgeAccessory::CQbBridgeAccessory(std::string name, std::string serialNumber)
    : CAccessoryBase(std::move(name), kModel, std::move(serialNumber), zk::utils::HkHelper::kBridgeAid) {}

// No identify step may run while the bridge is taken apart.
CQbBridgeAccessory::~CQbBridgeAccessory() { StopIdentify(); }

void CQbBridgeAccessory::InitializeAccessory() {
    CAccessoryBase::InitializeAccessory();
    StoreService(new CProtocolInformationService());
}

// Identify is switched on at step 1 and off at step 8; other steps do nothing, and nothing needs
// saving between them.
int32_t CQbBridgeAccessory::PerformIdentify(uint8_t step, int32_t) {
    if (step == 1) GetPluginServices()->IdentifyQuenbox(true);
    if (step == 8) GetPluginServices()->IdentifyQuenbox(false);
    return 0;
}

}  // namespace zk::homekit
