// CAccessoryFactory: the accessory list kept in the configuration store, its
// recreation at start, and which accessories HomeKit sees.
#include <algorithm>

#include "homekit/ConfigHandler.h"
#include "homekit/accessories/AccessoryFactory.h"
#include "homekit/accessories/ControlAccessoryBase.h"
#include "utils/DecimalText.h"
#include "utils/JsonWrite.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

namespace {
void Error(const std::string& text) { CLog::Instance()->e(CAccessoryFactory::kLogTag, text); }

// The visibility rules over `list` in order: an accessory in `map` as the map
// says, one missing from it only before the first stored list; at most
// kMaxVisibleAccessories in all.
std::vector<bool> VisibilityUnder(const CAccessoryFactory::AccessoryList& list,
                                  const std::map<uint64_t, bool>& map, bool configured) {
    std::vector<bool> flags;
    size_t count = 0;
    for (CControlAccessoryBase* accessory : list) {
        auto it = map.find(accessory->GetAid());
        const bool wanted = it != map.end() ? it->second : !configured;
        const bool visible = wanted && count < CAccessoryFactory::kMaxVisibleAccessories;
        if (visible) ++count;
        flags.push_back(visible);
    }
    return flags;
}

// The two stored lists as JSON arrays, written record by record: a large
// list is never held as a tree as well.
struct xListTexts {
    std::string all = "[";
    std::string visible = "[";

    void Add(const picojson::object& record, bool shown) {
        AddTo(all, record);
        if (shown) AddTo(visible, record);
    }
    static void AddTo(std::string& list, const picojson::object& record) {
        if (list.size() > 1) list += ',';
        zk::utils::AppendJson(list, record);
    }
};

// Both lists of `list` (null: empty) with the flags that the rules give
// under `wanted`; the caller holds the factory mutex.
xListTexts ListTexts(const CAccessoryFactory::AccessoryList* list, const std::map<uint64_t, bool>& wanted) {
    xListTexts lists;
    if (!list) return lists;
    const std::vector<bool> flags = VisibilityUnder(*list, wanted, CAccessoryFactory::IsConfigured());
    for (size_t i = 0; i < list->size(); ++i) {
        picojson::object record;
        (*list)[i]->GetJson(record);
        record["visible"] = picojson::value(static_cast<bool>(flags[i]));
        lists.Add(record, flags[i]);
    }
    return lists;
}

// Both stored lists, saved at once. The accessory list is the record (a
// start loads it and every record carries its "visible" flag); it lies in
// the file that is written last, so a failed or killed save leaves the old
// record whole, and the visible list is rebuilt from it at the next start.
bool SaveLists(xListTexts lists) {
    lists.all += ']';
    lists.visible += ']';
    std::map<std::string, std::string> values;
    values.emplace(CAccessoryFactory::kAccessoriesKey, std::move(lists.all));
    values.emplace(CAccessoryFactory::kVisibleAccessoriesKey, std::move(lists.visible));
    return CConfigHandler::SetAndSave(std::move(values));
}

// The records of the stored accessory list that are marked visible, in order:
// what the visible list holds when both were saved together.
bool VisibleRecordsOf(const std::string& stored, picojson::array& visible) {
    picojson::value root;
    if (!zk::utils::ParseJson(stored.empty() ? "[]" : stored, root) || !root.is<picojson::array>())
        return false;
    for (const picojson::value& record : root.get<picojson::array>()) {
        if (!record.is<picojson::object>()) continue;
        auto it = record.get<picojson::object>().find("visible");
        if (it != record.get<picojson::object>().end() && it->second.is<bool>() && it->second.get<bool>())
            visible.push_back(record);
    }
    return true;
}
}  // namespace

void CAccessoryFactory::RepairStoredVisibleList() {
    std::lock_guard<std::mutex> store(storeMutex);
    std::string all, shown;
    CConfigHandler::Get(kAccessoriesKey, all);
    const bool haveShown = CConfigHandler::Get(kVisibleAccessoriesKey, shown);
    picojson::array expected;
    // An unreadable record is reported by the load and repairs nothing.
    if (!VisibleRecordsOf(all, expected)) return;
    picojson::value current;
    const std::string rebuilt = picojson::value(expected).serialize();
    if (!haveShown && expected.empty()) return;
    if (haveShown && zk::utils::ParseJson(shown, current) && current.serialize() == rebuilt) return;
    Error("Stored visible accessory list disagreed with the stored accessory list, rebuilt from it");
    CConfigHandler::Set(kVisibleAccessoriesKey, rebuilt, true);
}

bool CAccessoryFactory::IsConfigured() {
    std::string stored;
    return CConfigHandler::Get(kAccessoriesKey, stored) && !stored.empty();
}

bool CAccessoryFactory::LoadAccessories() {
    // A save cut short between the two lists' files leaves them apart.
    RepairStoredVisibleList();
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
        // With the list, under the same lock: a visibility request answered
        // meanwhile must not be overwritten by the stored flags.
        UpdateVisibilityMap();
        listStored = true;
    }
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

bool CAccessoryFactory::StoreAccessoryList() {
    // The flags come from the visibility map, not from the accessories: an
    // accessory keeps the flag of the last visibility pass until the next
    // one, while the map already holds every answered request. The map
    // changes only with the store lock held (a request) or with the list
    // (a load or a rebuild, which keep every choice in it), and saves are
    // ordered by the store lock, so no save goes back behind one already
    // made.
    std::lock_guard<std::mutex> store(storeMutex);
    xListTexts lists;
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        if (!listStored) return true;  // nothing to save yet
        lists = ListTexts(accessories, visibilityMap);
    }
    return SaveLists(std::move(lists));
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
    const std::vector<bool> flags = VisibilityUnder(*accessories, visibilityMap, IsConfigured());
    for (size_t i = 0; i < accessories->size(); ++i) (*accessories)[i]->SetVisibleInHomeKit(flags[i]);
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

bool CAccessoryFactory::HandleVisibiltyJSON(const picojson::array& items, bool& changed,
                                            std::string& message) {
    changed = false;
    message.clear();
    std::map<uint64_t, bool> parsed;
    if (!ParseVisibilityJSON(items, parsed)) {
        message = "Failed at evaluating JSON!";
        StoreAccessoryList();
        return false;
    }
    std::map<uint64_t, bool> changes;
    xListTexts lists;
    std::unique_lock<std::mutex> store(storeMutex);
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        for (const auto& [aid, shown] : parsed) {
            auto it = visibilityMap.find(aid);
            const bool differs = shown != (it != visibilityMap.end() && it->second);
            if (!GetControlAccessory(aid)) {
                Error("Error: Received visibilityJson with AID " + std::to_string(aid) +
                      " -> this accessory is not available!");
                continue;
            }
            if (differs) changes[aid] = shown;
        }
        // The lists as the rebuild will store them, saved before the answer;
        // the map changes only once they are (with the store lock still held).
        if (!changes.empty()) {
            std::map<uint64_t, bool> wanted = visibilityMap;
            for (const auto& [aid, shown] : changes) wanted[aid] = shown;
            lists = ListTexts(accessories, wanted);
        }
    }
    if (changes.empty()) {
        store.unlock();
        StoreAccessoryList();
        return true;
    }
    if (!SaveLists(std::move(lists))) {
        message = "Storing configuration failed";
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mtx);
    for (const auto& [aid, shown] : changes) visibilityMap[aid] = shown;
    changed = true;
    // Asked under the mutex, so that a rebuild that reads the map after this
    // serves the request.
    Request(kVisibility);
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
