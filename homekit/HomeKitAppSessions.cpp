// CHomeKitApp: the session table, the pairing state and the lookups that the
// accessory model calls.
#include "hap/api/HAPAccessoryServer.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IAccessoryLookup.h"

namespace zk::homekit {

bool CHomeKitApp::IsPaired() const { return accessoryServer.load() != nullptr && paired.load(); }

int CHomeKitApp::GetHAPSessionPairingId(const HAPSession* session) const { return HAPSessionGetPairingID(session); }

CCharacteristicBase* CHomeKitApp::GetCharacteristic(const HAPCharacteristic* characteristic,
                                                    const HAPService* service, const HAPAccessory* accessory) {
    IAccessoryLookup* lookup = accessoryLookup.load();
    return lookup ? lookup->GetCharacteristic(characteristic, service, accessory) : nullptr;
}

CAccessoryBase* CHomeKitApp::GetAccessory(const HAPAccessory* accessory) {
    IAccessoryLookup* lookup = accessoryLookup.load();
    return lookup ? lookup->GetAccessory(accessory) : nullptr;
}

}  // namespace zk::homekit
