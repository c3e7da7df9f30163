// CAccessoryFactory: the accessory list kept in the configuration store, its
// recreation at start, and which accessories HomeKit sees.
#include <algorithm>

#include "homekit/ConfigHandler.h"
#include "homekit/accessories/AccessoryFactory.h"
#include "homekit/accessories/ControlAccessoryBase.h"
#include "utils/DecimalText.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

namespace {
void Error(const std::string& text) { CLog::Instance()->e(CAccessoryFactory::kLogTag, text); }
}  // namespace

bool CAccessoryFactory::IsConfigured() {
    std::string stored;
    return CConfigHandler::Get(kAccessoriesKey, stored) && !stored.empty();
}

bool CAccessoryFactory::LoadAccessories() {
    if (!IsConfigured()) {
        Error("Cannot load accessories - not configured yet!");
        return false;
    }
    picojson::array list;
    if (!LoadAccessoryListFromStorage(list)) {
        Error("Failed to load accessories from configuration storage!");
        return false;
    }
    if (!CreateAccessoriesFromJSON(list)) {
        Error("Failed to parse & create accessories from stored JSON!");
        return false;
    }
    return true;
}

bool CAccessoryFactory::LoadAccessoryListFromStorage(picojson::array& list) {
    std::string stored;
    if (!CConfigHandler::Get(kAccessoriesKey, stored)) return true;
    picojson::value root;
    if (!zk::utils::ParseJson(stored, root) || !root.is<picojson::array>()) {
        Error("LoadAccessoryListFromStorage failed: not a valid JSON Array");
        return false;
    }
    list.swap(root.get<picojson::array>());  // not a copy: the list can be large
    return true;
}

bool CAccessoryFactory::CreateAccessoriesFromJSON(const picojson::array& list) {
    bool failed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        ClearAccessories();
        if (!accessories) accessories = new AccessoryList();
        accessories->reserve(list.size());
        CAidLedger ledger;
        ledger.Reserve(list.size());
        for (const picojson::value& element : list) {
            if (!element.is<picojson::object>()) {
                failed = true;
                continue;
            }
            bool ok = true;
            CControlAccessoryBase* accessory = CreateAccessoryFromJSON(element.get<picojson::object>(), ok);
            if (!ok) failed = true;
            if (!accessory) continue;
            if (!CheckAid(accessory, ledger)) {
                delete accessory;
                failed = true;
                continue;
            }
            accessories->push_back(accessory);
        }
    }
    UpdateVisibilityMap();
    if (failed) {
        Error("One or more accessories couldn't be created from JSON.");
        return false;
    }
    return true;
}

CControlAccessoryBase* CAccessoryFactory::CreateAccessoryFromJSON(const picojson::object& record, bool& ok) {
    auto it = record.find("controlType");
    if (it == record.end() || !it->second.is<double>()) {
        ok = false;
        return nullptr;
    }
    ok = true;
    const double number = it->second.get<double>();
    // Only the types' own numbers can name a row; anything else is a type
    // this system does not support.
    if (!(number >= 0 && number <= 1000) || number != static_cast<int>(number)) return nullptr;
    const auto type = static_cast<ControlType>(static_cast<int>(number));
    if (!IsSupportedControlType(type)) return nullptr;
    CControlAccessoryBase* accessory = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        auto row = creationTable.find(type);
        if (row == creationTable.end() || !row->second.fromRecord) return nullptr;
        accessory = row->second.fromRecord(record);
    }
    if (!accessory) return nullptr;
    accessory->InitializeAccessory();
    accessory->PrepareHapData();
    return accessory;
}

void CAccessoryFactory::StoreAccessoryList() {
    // Saves reach the store in the order in which the lists were read.
    std::lock_guard<std::mutex> store(storeMutex);
    picojson::array all;
    picojson::array visible;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (accessories) {
            for (CControlAccessoryBase* accessory : *accessories) {
                picojson::object record;
                accessory->GetJson(record);
                if (accessory->IsVisibleInHomeKit()) visible.emplace_back(record);
                all.emplace_back(std::move(record));
            }
        }
    }
    CConfigHandler::Set(kAccessoriesKey, picojson::value(all).serialize(), true);
    CConfigHandler::Set(kVisibleAccessoriesKey, picojson::value(visible).serialize(), true);
}

void CAccessoryFactory::GetJSONAccessoryList(picojson::array& list) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories) {
        picojson::object record;
        accessory->GetJson(record);
        list.emplace_back(std::move(record));
    }
}

void CAccessoryFactory::UpdateVisibilityMap() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    visibilityMap.clear();
    if (!accessories) return;
    for (CControlAccessoryBase* accessory : *accessories)
        visibilityMap[accessory->GetAid()] = accessory->IsVisibleInHomeKit();
}

void CAccessoryFactory::InternalUpdateAccessoryVisibility() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!accessories) return;
    const bool configured = IsConfigured();
    size_t count = 0;
    for (CControlAccessoryBase* accessory : *accessories) {
        auto it = visibilityMap.find(accessory->GetAid());
        // New since the list was stored: visible only on the very first build.
        const bool wanted = it != visibilityMap.end() ? it->second : !configured;
        const bool visible = wanted && count < kMaxVisibleAccessories;
        if (visible) ++count;
        accessory->SetVisibleInHomeKit(visible);
    }
}

bool CAccessoryFactory::ParseVisibilityJSON(const picojson::array& items, std::map<uint64_t, bool>& map) {
    std::map<uint64_t, bool> parsed;
    for (const picojson::value& item : items) {
        if (!item.is<picojson::object>()) return false;
        const picojson::object& object = item.get<picojson::object>();
        auto aidIt = object.find("aid");
        auto visibleIt = object.find("visible");
        if (aidIt == object.end() || visibleIt == object.end() || !aidIt->second.is<std::string>() ||
            !visibleIt->second.is<bool>())
            return false;
        uint64_t aid = 0;
        if (!zk::utils::ParseDecimalUInt64(aidIt->second.get<std::string>(), aid)) return false;
        parsed[aid] = visibleIt->second.get<bool>();
    }
    for (const auto& [aid, visible] : parsed) map[aid] = visible;
    return true;
}

bool CAccessoryFactory::HandleVisibiltyJSON(const picojson::array& items, bool& changed, std::string& message) {
    changed = false;
    message.clear();
    std::map<uint64_t, bool> parsed;
    if (!ParseVisibilityJSON(items, parsed)) {
        message = "Failed at evaluating JSON!";
        StoreAccessoryList();
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        for (const auto& [aid, visible] : parsed) {
            auto it = visibilityMap.find(aid);
            const bool differs = visible != (it != visibilityMap.end() && it->second);
            if (!GetControlAccessory(aid)) {
                Error("Error: Received visibilityJson with AID " + std::to_string(aid) +
                      " -> this accessory is not available!");
                continue;
            }
            if (!differs) continue;
            changed = true;
            visibilityMap[aid] = visible;
        }
        // Asked under the mutex, so that a rebuild that reads the map after
        // this serves the request.
        if (changed) Request(kVisibility);
    }
    if (!changed) StoreAccessoryList();
    return true;
}

void CAccessoryFactory::UpdateAccessoryVisibility() {
    std::lock_guard<std::mutex> rebuild(rebuildMutex);
    UpdateAccessoryVisibilityLocked();
}

void CAccessoryFactory::UpdateAccessoryVisibilityLocked() {
    if (stopping.load()) return;
    NotifyUnavailable();
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (stopping.load()) return;
        TakeRequests(kVisibility);
        InternalUpdateAccessoryVisibility();
    }
    StoreAccessoryList();
    NotifyReady();
}

CAccessoryFactory::AccessoryList CAccessoryFactory::VisibleLocked() const {
    AccessoryList list;
    if (!accessories) return list;
    for (CControlAccessoryBase* accessory : *accessories) {
        if (accessory->IsVisibleInHomeKit()) list.push_back(accessory);
    }
    return list;
}

void CAccessoryFactory::GetVisibleAccessories(AccessoryList& list) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    AccessoryList visible = VisibleLocked();
    list.insert(list.end(), visible.begin(), visible.end());
}

size_t CAccessoryFactory::GetNumVisibleAccessories() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return std::min(VisibleLocked().size(), kMaxVisibleAccessories);
}

const HAPAccessory* const* CAccessoryFactory::GetVisibleAccessoryData() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    visibleData.fill(nullptr);
    size_t n = 0;
    for (CControlAccessoryBase* accessory : VisibleLocked()) {
        if (n == kMaxVisibleAccessories) break;
        visibleData[n++] = accessory->GetHAPAccessory();
    }
    return visibleData.data();
}

}  // namespace zk::homekit
