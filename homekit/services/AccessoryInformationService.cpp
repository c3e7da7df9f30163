#include "homekit/services/AccessoryInformationService.h"

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/DataCharacteristic.h"
#include "homekit/characteristics/NameCharacteristic.h"

namespace zk::homekit {

namespace {
constexpr uint32_t kProductDataMaxLength = 256;
}  // namespace

CAccessoryInformationService::CAccessoryInformationService(std::string name, std::string serialNumber,
                                                           const char* productData)
    : CServiceBase(std::move(name), &kHAPServiceType_AccessoryInformation, 1, 5),
      serialNumber(std::move(serialNumber)),
      productData(productData) {}

CNameCharacteristic* CAccessoryInformationService::PrepareNameCharacteristic(const std::string& name, uint64_t iid) {
    CNameCharacteristic* c = CServiceBase::PrepareNameCharacteristic(name, iid);
    c->setHAPWriteCallback(nullptr);
    return c;
}

void CAccessoryInformationService::InitializeService() {
    CServiceBase::InitializeService();
    auto* identify = new CBoolCharacteristic("identify", &kHAPCharacteristicType_Identify, 2);
    identify->setHAPInfo(nullptr, HAPHandleAccessoryInformationIdentifyWrite, "identify");
    StoreCharacteristic(identify);
    auto text = [this](const char* name, const HAPUUID* type, uint64_t iid, auto read, const char* description) {
        auto* c = new CStringCharacteristic(name, type, iid);
        c->setHAPInfo(read, nullptr, description);
        StoreCharacteristic(c);
        return c;
    };
    text("manufacturer", &kHAPCharacteristicType_Manufacturer, 3, HAPHandleAccessoryInformationManufacturerRead,
         "manufacturer");
    text("model", &kHAPCharacteristicType_Model, 4, HAPHandleAccessoryInformationModelRead, "model");
    CStringCharacteristic* serial = text("serial", &kHAPCharacteristicType_SerialNumber, 6,
                                         HAPHandleAccessoryInformationSerialNumberRead, "serial-number");
    text("firmware", &kHAPCharacteristicType_FirmwareRevision, 7, HAPHandleAccessoryInformationFirmwareRevisionRead,
         "firmware.revision");
    text("hardware", &kHAPCharacteristicType_HardwareRevision, 8, HAPHandleAccessoryInformationHardwareRevisionRead,
         "hardware.revision");
    text("ADKversion", &kHAPCharacteristicType_ADKVersion, 9, HAPHandleAccessoryInformationADKVersionRead,
         "adk-version");
    if (productData) {
        auto* data = new CDataCharacteristic("ProductData", &kHAPCharacteristicType_ProductData, 10,
                                             kProductDataMaxLength);
        data->setHAPInfo(HAPHandleAccessoryInformationProductDataRead, nullptr, "product-data");
        StoreCharacteristic(data);
    }
    // The handlers answer from the accessory record; this is for log lines.
    serial->updateValue(serialNumber, true);
}

void CAccessoryInformationService::PrepareHAPService(const HAPUUID* type, uint64_t iid) {
    CServiceBase::PrepareHAPService(type, iid);
    setServiceDebugDesc("accessory-information");
}

}  // namespace zk::homekit
