/*
 * Builds the service that reports the HAP protocol version and the service signature. Both
 * characteristics are read through the HAP layer's built-in handlers and have no write handler.
 * Unlike the pairing characteristics, they are created per instance and owned by it.
 */
#include "homekit/services/ProtocolInformationService.h"

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/DataCharacteristic.h"
#include "homekit/characteristics/StringCharacteristic.h"

namespace zk::homekit {

namespace {
// 2 MiB, that is 2 * 1024 * 1024.
constexpr uint32_t kSignatureMaxLength = 2097152;
constexpr uint64_t kSignatureIid = 17;  // unique beside information 1-10 and pairing 32-37
}  // namespace

// Without a Name IID, the base creates no Name, and Signature is the first entry in the record
// array.
CProtocolInformationService::CProtocolInformationService()
    : CServiceBase(&kHAPServiceType_HAPProtocolInformation, 16) {}

void CProtocolInformationService::InitializeService() {
    CServiceBase::InitializeService();
    auto* signature = new CDataCharacteristic("Signature", &kHAPCharacteristicType_ServiceSignature,
                                              kSignatureIid, kSignatureMaxLength);
    // The handlers are set before StoreCharacteristic, which builds the record.
    signature->setHAPInfo(HAPHandleServiceSignatureRead, nullptr, "service-signature");
    StoreCharacteristic(signature);
    auto* version = new CStringCharacteristic("ProtocolV", &kHAPCharacteristicType_Version, 18, 64);
    version->setHAPInfo(HAPHandleHAPProtocolInformationVersionRead, nullptr, "version");
    StoreCharacteristic(version);
}

void CProtocolInformationService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("protocol-info");
}

}  // namespace zk::homekit
