#include "homekit/accessories/AccessoryBase.h"

#include <algorithm>

#include "homekit/HomeKitApp.h"
#include "homekit/characteristics/CharacteristicBase.h"
#include "homekit/services/AccessoryInformationService.h"
#include "homekit/services/PairingService.h"
#include "utils/DecimalText.h"
#include "utils/Log.h"
#include "utils/Utf8.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace {
const char kManufacturer[] = "Zentrik Electronics GmbH";
const char kFirmwareVersion[] = "1.0.0";
const char kHardwareVersion[] = "1";

std::atomic<uint32_t> g_identifyStepMs{CAccessoryBase::xTimings_t{}.identifyStepMs};

// A text member of a stored entry; missing or of another kind: empty.
std::string StoredText(const picojson::object& stored, const char* key) {
    std::string text;
    auto it = stored.find(key);
    if (it != stored.end()) zk::wscommunicator::GetString(it->second, text);
    return text;
}

// Aids are unsigned 64-bit: every uuid starting with a hex digit 8 to f gives
// one above 2^63. Anything but a strict decimal text gives 0.
uint64_t StoredAid(const picojson::object& stored) {
    uint64_t aid = 0;
    auto it = stored.find("aid");
    if (it == stored.end() || !it->second.is<std::string>()) return 0;
    return zk::utils::ParseDecimalUInt64(it->second.get<std::string>(), aid) ? aid : 0;
}
}  // namespace

void CAccessoryBase::SetTimings(const xTimings_t& timings) { g_identifyStepMs.store(timings.identifyStepMs); }

CAccessoryBase::xTimings_t CAccessoryBase::GetTimings() {
    xTimings_t t;
    t.identifyStepMs = g_identifyStepMs.load();
    return t;
}

CAccessoryBase::CAccessoryBase(std::string name, std::string model, std::string serialNumber, uint64_t aid)
    : CHkObjectBase(std::move(name)),
      serialNumber(std::move(serialNumber)),
      model(std::move(model)),
      aid(aid) {
    hapServices.push_back(nullptr);
}

CAccessoryBase::CAccessoryBase(const picojson::object& stored)
    : CAccessoryBase(StoredText(stored, "name"), StoredText(stored, "model"), StoredText(stored, "serial"),
                     StoredAid(stored)) {}

CAccessoryBase::~CAccessoryBase() {
    StopIdentify();
    // No thread may reach a characteristic of this accessory once the first
    // service is gone.
    for (CServiceBase* service : services)
        if (service != pairingService) service->RetireCharacteristics();
    for (CServiceBase* service : services)
        if (service != pairingService) delete service;
    FreeHAPAccessory();
}

void CAccessoryBase::InitializeAccessory() {
    informationService =
        new CAccessoryInformationService(GetHomeKitName(), GetSerialNumber(), GetHAPAccessoryProductData());
    // Shared by every accessory: stored, not initialised again or owned.
    pairingService = CPairingService::Shared();
    StoreService(informationService);
    services.push_back(pairingService);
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
    hapServices.reserve(services.size() + 1);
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
    // Valid UTF-8, whole characters only: the records reach /accessories as
    // they are.
    recordName = zk::utils::Utf8Valid(GetHomeKitName(), kMaxRecordTextBytes);
    recordModel = zk::utils::Utf8Valid(GetModel(), kMaxRecordTextBytes);
    // The serial number (a control's uuid) is almost always fit as it is:
    // then the record points at the accessory's own, constant text.
    std::string serial = zk::utils::Utf8Valid(GetSerialNumber(), kMaxRecordTextBytes);
    const bool ownSerial = serial == serialNumber;
    if (ownSerial) {
        std::string().swap(recordSerialNumber);
    } else {
        recordSerialNumber = std::move(serial);
    }
    hapAccessory->aid = GetAid();
    hapAccessory->category = GetHAPAccessoryCategory();
    hapAccessory->name = recordName.c_str();
    hapAccessory->model = recordModel.c_str();
    hapAccessory->serialNumber = ownSerial ? serialNumber.c_str() : recordSerialNumber.c_str();
    hapAccessory->manufacturer = kManufacturer;
    hapAccessory->firmwareVersion = kFirmwareVersion;
    hapAccessory->hardwareVersion = kHardwareVersion;
    hapAccessory->services = hapServices.data();
    hapAccessory->callbacks.identify = IdentifyAccessory;
    hapAccessory->productData = GetHAPAccessoryProductData();
    if (hapAccessory->category == kHAPAccessoryCategory_BridgedAccessory &&
        !HAPBridgedAccessoryIsValid(hapAccessory)) {
        CLog::Instance()->e("Accessory", GetLogName() + " Failed to PrepareHAPAccessory!");
    }
}

void CAccessoryBase::GetJson(picojson::object& object) const {
    object["name"] = picojson::value(GetName());
    object["serial"] = picojson::value(GetSerialNumber());
    object["model"] = picojson::value(GetModel());
    object["aid"] = picojson::value(std::to_string(GetAid()));  // unsigned: never a negative text
}

int32_t CAccessoryBase::PerformIdentify(uint8_t, int32_t) { return 0; }

std::string CAccessoryBase::GetHomeKitName() const {
    std::string name = GetName();
    return name.empty() ? GetModel() : name;
}

void CAccessoryBase::SetWebsocketOffline(bool value) {
    websocketOffline.store(value);
    UpdateDeviceOffline();
}

void CAccessoryBase::SetSystemStatusOffline(bool value) {
    systemStatusOffline.store(value);
    UpdateDeviceOffline();
}

void CAccessoryBase::UpdateDeviceOffline() {
    // Under one lock, so that two threads changing the two flags at once
    // cannot leave the services with the older result.
    std::lock_guard<zk::utils::CCompactMutex> lock(offlineMutex);
    bool now = websocketOffline.load() || systemStatusOffline.load();
    offline.store(now);
    for (CServiceBase* service : services)
        if (service != pairingService) service->SetDeviceOffline(now);
}

void CAccessoryBase::StopIdentify() {
    if (zk::utils::CTimer::Exists()) zk::utils::CTimer::Instance()->Remove(this);
}

void CAccessoryBase::Identify() {
    std::lock_guard<zk::utils::CCompactMutex> request(identifyRequestMutex);
    zk::utils::CTimer* timer = zk::utils::CTimer::Instance();
    // The timer holds its receiver mutex while a step runs: this waits for
    // that step and drops the pending tick, so no step runs on two threads.
    timer->Remove(this);
    identifyStep = 0;
    identifySaved = 0;
    uint32_t next = timerFired();
    if (next != 0) timer->RequestTickIn(this, next);
}

uint32_t CAccessoryBase::timerFired() {
    identifyStep = static_cast<uint8_t>(identifyStep + 1);
    int32_t result = RunIdentifyStep(identifyStep, identifySaved);
    if (identifyStep == 1) identifySaved = result;
    if (identifyStep >= kIdentifySteps) return 0;
    return std::max<uint32_t>(1, g_identifyStepMs.load());  // 0 would end the sequence
}

HAPError CAccessoryBase::IdentifyAccessory(HAPAccessoryServer*, const HAPAccessoryIdentifyRequest* request,
                                           void*) {
    if (!request) return kHAPError_Unknown;
    CAccessoryBase* accessory = CHomeKitApp::Instance()->GetAccessory(request->accessory);
    if (!accessory) return kHAPError_Unknown;
    accessory->Identify();
    return kHAPError_None;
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
