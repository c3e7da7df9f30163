#include "homekit/services/PairingService.h"

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/TLV8Characteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"

namespace zk::homekit {

CPairingService::CPairingService() : CServiceBase(&kHAPServiceType_Pairing, 32) {}

void CPairingService::InitializeService() {
    CServiceBase::InitializeService();
    auto tlv = [this](const char* name, const HAPUUID* type, uint64_t iid, auto read, auto write,
                      const char* description) {
        auto* c = new CTLV8Characteristic(name, type, iid);
        c->setHAPInfo(read, write, description);
        StoreCharacteristic(c);
    };
    tlv("PairSetup", &kHAPCharacteristicType_PairSetup, 34, HAPHandlePairingPairSetupRead,
        HAPHandlePairingPairSetupWrite, "pairing.pair-setup");
    tlv("PairVerify", &kHAPCharacteristicType_PairVerify, 35, HAPHandlePairingPairVerifyRead,
        HAPHandlePairingPairVerifyWrite, "pairing.pair-verify");
    auto* features = new CUInt8Characteristic("PairFeatures", &kHAPCharacteristicType_PairingFeatures, 36, 0, 255);
    features->setHAPInfo(HAPHandlePairingPairingFeaturesRead, nullptr, "pairing.features");
    StoreCharacteristic(features);
    tlv("Pairings", &kHAPCharacteristicType_PairingPairings, 37, HAPHandlePairingPairingPairingsRead,
        HAPHandlePairingPairingPairingsWrite, "pairing.pairings");
}

void CPairingService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("pairing");
}

}  // namespace zk::homekit
