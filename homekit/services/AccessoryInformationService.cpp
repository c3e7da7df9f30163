/*
 * Builds the accessory information service, whose contents are answered by the HAP layer's
 * built-in handlers rather than from values kept here. Six characteristics that are alike for
 * every accessory are made once, on first use, and shared; the serial number and the optional
 * product data are made for each service. InitializeService runs the base's setup first and then
 * stores shared and own characteristics side by side.
 */
#include "homekit/services/AccessoryInformationService.h"

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/DataCharacteristic.h"
#include "homekit/characteristics/NameCharacteristic.h"

namespace zk::homekit {

namespace {
// Only an upper limit: 16 hex digits stand for 8 bytes.
constexpr uint32_t kProductDataMaxLength = 256;
}  // namespace

// The serial number is copied or moved in, but productData is kept as a bare pointer.
// InitializeService only tests it for null and does not read the text.
CAccessoryInformationService::CAccessoryInformationService(std::string name, std::string serialNumber,
                                                           const char* productData)
    : CServiceBase(std::move(name), &kHAPServiceType_AccessoryInformation, 1, 5),
      serialNumber(std::move(serialNumber)),
      productData(productData) {}

// Clears the write handler on the characteristic the base returns, so the name stays read-only
// here whatever the base installs.
CNameCharacteristic* CAccessoryInformationService::PrepareNameCharacteristic(const std::string& name,
                                                                             uint64_t iid) {
    CNameCharacteristic* c = CServiceBase::PrepareNameCharacteristic(name, iid);
    c->setHAPWriteCallback(nullptr);
    return c;
}

namespace {
// The characteristics whose records are alike in every information service:
// the HAP layer answers them from the accessory record. Made once, kept for
// the process.
struct xSharedInformation_t {
    // Filled once by SharedInformation. A change to one of these objects would show in every
    // information service.
    CCharacteristicBase* identify;
    CCharacteristicBase* manufacturer;
    CCharacteristicBase* model;
    CCharacteristicBase* firmware;
    CCharacteristicBase* hardware;
    CCharacteristicBase* adkVersion;
};

// Makes a read-only text: the write handler is null. R is deduced, so the read handler reaches
// setHAPInfo with its exact type. The record is prepared right after the handlers are set, so it
// is complete before a service stores the characteristic.
template <typename R>
CCharacteristicBase* SharedText(const char* name, const HAPUUID* type, uint64_t iid, R read,
                                const char* description) {
    auto* c = new CStringCharacteristic(name, type, iid);
    c->setHAPInfo(read, nullptr, description);
    c->PrepareHAPCharacteristic();
    return c;
}

const xSharedInformation_t& SharedInformation() {
    // The lambda runs on the first call only, and other threads calling meanwhile wait for it to
    // finish. The IIDs given here hold for every accessory, so 5 (Name), 6 (serial number) and 10
    // (product data) must stay free of shared ones.
    static const xSharedInformation_t shared = [] {
        xSharedInformation_t s;
        auto* identify = new CBoolCharacteristic("identify", &kHAPCharacteristicType_Identify, 2);
        // Identify is an action: it can be written, but has no read handler.
        identify->setHAPInfo(nullptr, HAPHandleAccessoryInformationIdentifyWrite, "identify");
        identify->PrepareHAPCharacteristic();
        s.identify = identify;
        s.manufacturer = SharedText("manufacturer", &kHAPCharacteristicType_Manufacturer, 3,
                                    HAPHandleAccessoryInformationManufacturerRead, "manufacturer");
        s.model = SharedText("model", &kHAPCharacteristicType_Model, 4,
                             HAPHandleAccessoryInformationModelRead, "model");
        s.firmware = SharedText("firmware", &kHAPCharacteristicType_FirmwareRevision, 7,
                                HAPHandleAccessoryInformationFirmwareRevisionRead, "firmware.revision");
        s.hardware = SharedText("hardware", &kHAPCharacteristicType_HardwareRevision, 8,
                                HAPHandleAccessoryInformationHardwareRevisionRead, "hardware.revision");
        s.adkVersion = SharedText("ADKversion", &kHAPCharacteristicType_ADKVersion, 9,
                                  HAPHandleAccessoryInformationADKVersionRead, "adk-version");
        return s;
    }();
    return shared;
}
}  // namespace

// Stores by ascending IID: 2, 3, 4, 6, 7, 8, 9 and, with product data, 10.
void CAccessoryInformationService::InitializeService() {
    CServiceBase::InitializeService();
    const xSharedInformation_t& shared = SharedInformation();
    StoreSharedCharacteristic(shared.identify);
    StoreSharedCharacteristic(shared.manufacturer);
    StoreSharedCharacteristic(shared.model);
    // The serial number is this accessory's own.
    auto* serial = new CStringCharacteristic("serial", &kHAPCharacteristicType_SerialNumber, 6);
    // The handlers must be in place before StoreCharacteristic, like every setting of a
    // characteristic.
    serial->setHAPInfo(HAPHandleAccessoryInformationSerialNumberRead, nullptr, "serial-number");
    StoreCharacteristic(serial);
    StoreSharedCharacteristic(shared.firmware);
    StoreSharedCharacteristic(shared.hardware);
    StoreSharedCharacteristic(shared.adkVersion);
    // Without product data the characteristic is left out altogether, rather than stored empty,
    // and IID 10 stays unused.
    if (productData) {
        auto* data = new CDataCharacteristic("ProductData", &kHAPCharacteristicType_ProductData, 10,
                                             kProductDataMaxLength);
        data->setHAPInfo(HAPHandleAccessoryInformationProductDataRead, nullptr, "product-data");
        StoreCharacteristic(data);
    }
    // The handlers answer from the accessory record; this is for log lines.
    serial->updateValue(serialNumber, true);
}

// The base prepares the service first; the debug description is added afterwards.
void CAccessoryInformationService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("accessory-information");
}

}  // namespace zk::homekit
