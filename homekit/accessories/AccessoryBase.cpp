#include "homekit/accessories/AccessoryBase.h"

#include "homekit/characteristics/CharacteristicBase.h"
#include "homekit/services/AccessoryInformationService.h"
#include "homekit/services/PairingService.h"
#include "utils/Log.h"
#include "utils/Utf8.h"

namespace zk::homekit {

namespace {
const char kManufacturer[] = "Zentrik Electronics GmbH";
const char kFirmwareVersion[] = "1.0.0";
const char kHardwareVersion[] = "1";
}  // namespace

CAccessoryBase::CAccessoryBase(std::string name, std::string model, std::string serialNumber, uint64_t aid)
    : CHkObjectBase(std::move(name)), serialNumber(std::move(serialNumber)), model(std::move(model)), aid(aid) {
    hapServices.push_back(nullptr);
}

CAccessoryBase::~CAccessoryBase() {
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->Remove(this);
    // No thread may reach a characteristic of this accessory once the first
    // service is gone.
    std::vector<CCharacteristicBase*> characteristics;
    GetCharacteristics(characteristics);
    for (CCharacteristicBase* c : characteristics) c->Retire();
    for (CServiceBase* service : services) delete service;
    FreeHAPAccessory();
}

void CAccessoryBase::InitializeAccessory() {
    informationService = new CAccessoryInformationService(GetName(), GetSerialNumber(), GetHAPAccessoryProductData());
    pairingService = new CPairingService();
    StoreService(informationService);
    StoreService(pairingService);
}

void CAccessoryBase::StoreService(CServiceBase* service) {
    if (!service) return;
    services.push_back(service);
    service->InitializeService();
    service->SetParentAccessory(this);
    service->PrepareHapData();
}

void CAccessoryBase::PrepareHapData() {
    SetupHAPServicesArray();
    PrepareHAPAccessory();
}

void CAccessoryBase::SetupHAPServicesArray() {
    hapServices.clear();
    for (CServiceBase* service : services) hapServices.push_back(service->GetHAPService());
    hapServices.push_back(nullptr);
}

void CAccessoryBase::FreeHAPAccessory() {
    delete hapAccessory;
    hapAccessory = nullptr;
}

void CAccessoryBase::PrepareHAPAccessory() {
    FreeHAPAccessory();
    hapAccessory = new HAPAccessory();
    // Whole UTF-8 characters only: the records reach /accessories as they are.
    recordName = zk::utils::Utf8Truncate(GetName(), kMaxRecordTextBytes);
    recordModel = zk::utils::Utf8Truncate(GetModel(), kMaxRecordTextBytes);
    recordSerialNumber = zk::utils::Utf8Truncate(GetSerialNumber(), kMaxRecordTextBytes);
    hapAccessory->aid = GetAid();
    hapAccessory->category = GetHAPAccessoryCategory();
    hapAccessory->name = recordName.c_str();
    hapAccessory->model = recordModel.c_str();
    hapAccessory->serialNumber = recordSerialNumber.c_str();
    hapAccessory->manufacturer = kManufacturer;
    hapAccessory->firmwareVersion = kFirmwareVersion;
    hapAccessory->hardwareVersion = kHardwareVersion;
    hapAccessory->services = hapServices.data();
    hapAccessory->callbacks.identify = nullptr;
    hapAccessory->productData = GetHAPAccessoryProductData();
    if (hapAccessory->category == kHAPAccessoryCategory_BridgedAccessory && !HAPBridgedAccessoryIsValid(hapAccessory)) {
        CLog::Instance()->e("Accessory", GetLogName() + " Failed to PrepareHAPAccessory!");
    }
}

CServiceBase* CAccessoryBase::GetService(uint64_t iid) const {
    for (CServiceBase* service : services) {
        if (service->GetHAPService()->iid == iid) return service;
    }
    return nullptr;
}

void CAccessoryBase::GetCharacteristics(std::vector<CCharacteristicBase*>& list) const {
    for (CServiceBase* service : services) service->GetCharacteristics(list);
}

}  // namespace zk::homekit
