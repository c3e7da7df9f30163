/*
 * Gives callers one stateless object behind the IPluginAccessoryFactory interface, while the
 * accessories themselves live in the process-wide factory. Calls pass straight through on the
 * caller's thread, with no lock, copy or cache added here, so results and thread rules are the
 * factory's. GetBridgeJson alone does more than pass a call on: it fetches the bridge and then
 * asks it for its record.
 */
#include "homekit/FactoryAccess.h"

#include "homekit/accessories/AccessoryFactory.h"
#include "homekit/accessories/QbBridgeAccessory.h"

namespace zk::homekit {

namespace {
// Looked up again at each call, so creating the CFactoryAccess object does not touch the factory.
CAccessoryFactory* F() { return CAccessoryFactory::Instance(); }
}  // namespace

CFactoryAccess* CFactoryAccess::Instance() {
    static CFactoryAccess* instance = new CFactoryAccess();
    return instance;
}

bool CFactoryAccess::Start(zk::wscommunicator::CQbWebsocketCommunicator* session,
                           IAccessoryListener* listener) {
    // The factory's start reports nothing back through here: true means that the call has
    // returned.
    F()->Start(session, listener);
    return true;
}

void CFactoryAccess::Stop() { F()->Stop(); }

bool CFactoryAccess::IsControlTypeSupported(zk::wscommunicator::ControlType type) {
    // A static question, answered without F(), so it works before the factory instance exists.
    return CAccessoryFactory::IsSupportedControlType(type);
}

size_t CFactoryAccess::GetNumAvailableAccessories() { return F()->GetNumAvailableAccessories(); }

void CFactoryAccess::GetJSONAccessoryList(picojson::array& list) { F()->GetJSONAccessoryList(list); }

bool CFactoryAccess::HandleVisibiltyJSON(const picojson::array& items, bool& changed, std::string& message) {
    return F()->HandleVisibiltyJSON(items, changed, message);
}

bool CFactoryAccess::GetBridgeJson(picojson::object& record) {
    CQbBridgeAccessory* bridge = F()->GetQbBridgeAccessory();
    // Without a bridge the caller's record stays exactly as it was passed in.
    if (!bridge) return false;
    bridge->GetJson(record);
    return true;
}

void CFactoryAccess::StartAccessories() { F()->StartAccessories(); }

CAccessoryBase* CFactoryAccess::GetQbBridgeAccessory() { return F()->GetQbBridgeAccessory(); }

const HAPAccessory* const* CFactoryAccess::GetVisibleAccessoryData() {
    return F()->GetVisibleAccessoryData();
}

size_t CFactoryAccess::GetNumVisibleAccessories() { return F()->GetNumVisibleAccessories(); }

void CFactoryAccess::RemoveDataForSession(HAPSession* session) { F()->RemoveDataForSession(session); }

CCharacteristicBase* CFactoryAccess::GetCharacteristic(const HAPCharacteristic* characteristic,
                                                       const HAPService* service,
                                                       const HAPAccessory* accessory) {
    return F()->GetCharacteristic(characteristic, service, accessory);
}

CAccessoryBase* CFactoryAccess::GetAccessory(const HAPAccessory* accessory) {
    return F()->GetAccessory(accessory);
}

}  // namespace zk::homekit
