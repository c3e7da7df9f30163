/*
 * Implements what the services have in common: holding characteristics, building the HAP service
 * record and finding a characteristic from its record. The life of a service runs in order:
 * construct, InitializeService to create and store the characteristics, then PrepareHapData to
 * build the array and the record that points into it. A bit mask marks shared characteristics,
 * which the offline, retire and delete loops skip.
 */
#include "homekit/services/ServiceBase.h"

#include "homekit/characteristics/NameCharacteristic.h"

namespace zk::homekit {

namespace {
// Names the object only; the constructor that uses it passes Name IID 0, so no Name characteristic
// carries this text.
const char kNoName[] = "no-name-provided";
}  // namespace

CServiceBase::CServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid,
                           bool primary)
    : CHkObjectBase(std::move(name)), nameIid(nameIid), type(type), iid(iid), primary(primary) {
    // Keeps the array null-terminated even before PrepareHapData has run.
    hapCharacteristics.push_back(nullptr);
}

CServiceBase::CServiceBase(std::string name, const HAPUUID* type, uint64_t iid, uint64_t nameIid)
    : CServiceBase(std::move(name), type, iid, nameIid, false) {}

CServiceBase::CServiceBase(const HAPUUID* type, uint64_t iid, bool primary)
    : CServiceBase(kNoName, type, iid, 0, primary) {}

CServiceBase::CServiceBase(const HAPUUID* type, uint64_t iid) : CServiceBase(type, iid, false) {}

CServiceBase::~CServiceBase() {
    // No thread may reach any of them once the first is gone.
    RetireCharacteristics();
    for (size_t i = 0; i < characteristics.size(); i++) {
        if (!IsShared(i)) delete characteristics[i];
    }
}

// The destructor calls this too, so a characteristic retired earlier through this method gets a
// second Retire call.
void CServiceBase::RetireCharacteristics() {
    for (size_t i = 0; i < characteristics.size(); i++) {
        if (!IsShared(i)) characteristics[i]->Retire();
    }
}

// Call it once per service, as each run appends a new Name. It is separate from the constructor
// because virtual calls made there would not reach the derived class.
void CServiceBase::InitializeService() {
    if (nameIid == 0) return;
    nameCharacteristic = PrepareNameCharacteristic(GetName(), nameIid);
    StoreCharacteristic(nameCharacteristic);
}

CNameCharacteristic* CServiceBase::PrepareNameCharacteristic(const std::string& name,
                                                             uint64_t characteristicIid) {
    return new CNameCharacteristic(name, characteristicIid);
}

// Takes ownership: the destructor deletes what is stored here. Null is ignored. Configure the
// characteristic first, because its record is built in this call.
void CServiceBase::StoreCharacteristic(CCharacteristicBase* characteristic) {
    if (!characteristic) return;
    characteristics.push_back(characteristic);
    characteristic->SetParentService(this);
    characteristic->PrepareHAPCharacteristic();
    characteristic->SetDeviceOffline(offline.load());
}

void CServiceBase::StoreSharedCharacteristic(CCharacteristicBase* characteristic) {
    // The mask holds 64; services have a dozen at most (a shared one must
    // never count as owned and be deleted here).
    if (!characteristic || characteristics.size() >= 64) return;
    // The bit is set before the append, while size() is still the index that the new entry will
    // get.
    sharedMask |= uint64_t{1} << characteristics.size();
    characteristics.push_back(characteristic);
}

void CServiceBase::SetDeviceOffline(bool value) {
    // Stored first, so that a characteristic added later picks the state up in
    // StoreCharacteristic.
    offline.store(value);
    for (size_t i = 0; i < characteristics.size(); i++) {
        if (!IsShared(i)) characteristics[i]->SetDeviceOffline(value);
    }
}

void CServiceBase::PrepareHapData() {
    // The array comes first because the record takes its data() pointer. Storing another
    // characteristic afterwards calls for a new PrepareHapData, or the record will not list it.
    SetupHAPCharacteristicArray();
    PrepareHAPService(type, iid);
}

void CServiceBase::SetupHAPCharacteristicArray() {
    // Every characteristic is stored by now: no room for more is kept.
    characteristics.shrink_to_fit();
    hapCharacteristics.clear();
    hapCharacteristics.reserve(characteristics.size() + 1);
    for (CCharacteristicBase* c : characteristics) hapCharacteristics.push_back(c->GetHAPCharacteristic());
    hapCharacteristics.push_back(nullptr);
}

void CServiceBase::PrepareHAPService(const HAPUUID* serviceType, uint64_t serviceIid) {
    hapService = HAPService{};
    hapService.iid = serviceIid;
    hapService.serviceType = serviceType;
    hapService.debugDescription = "service-base";
    hapService.characteristics = hapCharacteristics.data();
    hapService.properties.primaryService = primary;
}

// Tries the array first and falls back to asking each characteristic. With three stored but an
// array built for two, the sizes are 3 and not 4, so the quick path is skipped.
CCharacteristicBase* CServiceBase::GetCharacteristic(const HAPCharacteristic* record) const {
    // The served array lies in one block, in the order of the characteristics
    // it was made from: found there, one check of the object confirms it.
    if (record && hapCharacteristics.size() == characteristics.size() + 1) {
        for (size_t i = 0; i < characteristics.size(); i++) {
            if (hapCharacteristics[i] != record) continue;
            if (characteristics[i]->GetHAPCharacteristic() == record) return characteristics[i];
            // The entry no longer matches its object, so the full scan below decides.
            break;
        }
    }
    for (CCharacteristicBase* c : characteristics) {
        if (c->GetHAPCharacteristic() == record) return c;
    }
    return nullptr;
}

// Appends without clearing the list, and includes shared characteristics.
void CServiceBase::GetCharacteristics(std::vector<CCharacteristicBase*>& list) const {
    list.insert(list.end(), characteristics.begin(), characteristics.end());
}

}  // namespace zk::homekit
