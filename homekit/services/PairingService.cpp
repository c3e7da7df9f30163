/*
 * Provides the pairing service, whose four characteristics are built once and used by every
 * instance. Shared() creates the service on first use, stores the characteristics through the base
 * class's shared path, and then builds the HAP records. Requests are answered by the HAP layer's
 * built-in handlers, not by callbacks of this class.
 */
#include "homekit/services/PairingService.h"

#include <array>

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/TLV8Characteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"

namespace zk::homekit {

// This base constructor sets the Name IID to 0, so the service gets no Name characteristic, and it
// is not primary.
CPairingService::CPairingService() : CServiceBase(&kHAPServiceType_Pairing, 32) {}

namespace {
// Every accessory's pairing service serves the same four records (pairing runs
// on the HTTP endpoints): made once, kept for the process.
const std::array<CCharacteristicBase*, 4>& SharedPairing() {
    // A function-local static is initialised once even if several threads arrive together.
    static const std::array<CCharacteristicBase*, 4> shared = [] {
        // The handler parameters are auto because read and write handlers have different function
        // types.
        auto tlv = [](const char* name, const HAPUUID* type, uint64_t iid, auto read, auto write,
                      const char* description) -> CCharacteristicBase* {
            auto* c = new CTLV8Characteristic(name, type, iid);
            c->setHAPInfo(read, write, description);
            // The record must be built here, since StoreSharedCharacteristic does not build it.
            c->PrepareHAPCharacteristic();
            return c;
        };
        // Made apart from the others because it is a UInt8, not a TLV8, and has no write handler.
        // It still takes its place in IID order, 36, in the array below.
        auto* features =
            new CUInt8Characteristic("PairFeatures", &kHAPCharacteristicType_PairingFeatures, 36, 0, 255);
        features->setHAPInfo(HAPHandlePairingPairingFeaturesRead, nullptr, "pairing.features");
        features->PrepareHAPCharacteristic();
        return std::array<CCharacteristicBase*, 4>{
            tlv("PairSetup", &kHAPCharacteristicType_PairSetup, 34, HAPHandlePairingPairSetupRead,
                HAPHandlePairingPairSetupWrite, "pairing.pair-setup"),
            tlv("PairVerify", &kHAPCharacteristicType_PairVerify, 35, HAPHandlePairingPairVerifyRead,
                HAPHandlePairingPairVerifyWrite, "pairing.pair-verify"),
            features,
            tlv("Pairings", &kHAPCharacteristicType_PairingPairings, 37, HAPHandlePairingPairingPairingsRead,
                HAPHandlePairingPairingPairingsWrite, "pairing.pairings")};
    }();
    return shared;
}
}  // namespace

CPairingService* CPairingService::Shared() {
    static CPairingService* const shared = [] {
        auto* service = new CPairingService();
        // The order matters: PrepareHapData builds the record array from the characteristics
        // stored so far.
        service->InitializeService();
        service->PrepareHapData();
        return service;
    }();
    return shared;
}

void CPairingService::InitializeService() {
    CServiceBase::InitializeService();
    // With no Name stored, the four take indexes 0 to 3 and the base's shared mask becomes 15, so
    // destroying an instance leaves them alive.
    for (CCharacteristicBase* c : SharedPairing()) StoreSharedCharacteristic(c);
}

void CPairingService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("pairing");
}

}  // namespace zk::homekit
