// The structure file: loading it into rooms, categories, controls, states
// and global states, and the readers of the model.
#include <algorithm>
#include <string_view>

#include "utils/JsonParse.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/AlarmControl.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/CPJson.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/IRoomControl.h"
#include "wscommunicator/InfoOnlyAnalogControl.h"
#include "wscommunicator/JalousieControl.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/PoolControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/SaunaControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/SystemStatusControl.h"
#include "wscommunicator/TimedSwitchControl.h"
#include "wscommunicator/VentilationControl.h"
#include "wscommunicator/WindowControl.h"
#include "wscommunicator/WsLog.h"

namespace zk::wscommunicator {

std::recursive_mutex g_mtxStructure;

namespace {
const picojson::value& Member(const picojson::object& obj, const char* key) {
    static const picojson::value null;
    auto it = obj.find(key);
    return it == obj.end() ? null : it->second;
}

// The file's tree belongs to the load, which reads each member once: texts
// are moved out of it instead of copied.
bool TakeString(picojson::value& v, std::string& out) {
    if (!v.is<std::string>()) return CQbWebsocketCommunicator::GetString(v, out);
    out = std::move(v.get<std::string>());
    return true;
}

// The members of one control entry that the load reads, found in one pass
// over the entry's keys instead of one search per key.
struct xControlMembers {
    picojson::value *uuid = nullptr, *name = nullptr, *type = nullptr, *room = nullptr, *cat = nullptr;
    picojson::value *favorite = nullptr, *secured = nullptr, *restrictions = nullptr, *links = nullptr;
    picojson::value *details = nullptr, *states = nullptr;
};

xControlMembers FindControlMembers(picojson::object& o) {
    static const struct {
        std::string_view key;
        picojson::value* xControlMembers::*member;
    } kKeys[] = {
        {"uuidAction", &xControlMembers::uuid},   {"name", &xControlMembers::name},
        {"type", &xControlMembers::type},         {"room", &xControlMembers::room},
        {"cat", &xControlMembers::cat},           {"isFavorite", &xControlMembers::favorite},
        {"isSecured", &xControlMembers::secured}, {"restrictions", &xControlMembers::restrictions},
        {"links", &xControlMembers::links},       {"details", &xControlMembers::details},
        {"states", &xControlMembers::states},
    };
    xControlMembers m;
    for (auto& [key, value] : o) {
        if (key.size() < 3 || key.size() > 12) continue;  // none of ours
        for (const auto& k : kKeys)
            if (key.size() == k.key.size() && key == k.key) {
                m.*k.member = &value;
                break;
            }
    }
    return m;
}

// The states a file's controls name, to size the state index once.
size_t CountStates(const picojson::object& list) {
    size_t n = 0;
    for (const auto& [key, entry] : list) {
        if (!entry.is<picojson::object>()) continue;
        const picojson::object& o = entry.get<picojson::object>();
        auto it = o.find("states");
        if (it != o.end() && it->second.is<picojson::object>())
            n += it->second.get<picojson::object>().size();
    }
    return n;
}

const char* const kGlobalStateNames[] = {"sunrise",       "sunset",     "favColors",    "quenboxTime",
                                         "notifications", "liveSearch", "modifications"};

struct xControlTypeRow {
    std::string_view text;
    ControlType kind;
};
// Type texts of the controller and the kind of their class. Rows whose
// class does not exist yet give a plain control of that kind.
const xControlTypeRow kControlTypes[] = {
    {"Jalousie", ControlType::Jalousie},
    {"Switch", ControlType::Switch},
    {"LightControllerV2", ControlType::Light},
    {"Gate", ControlType::Gate},
    {"IRoomControllerV2", ControlType::IRoom},
    {"Ventilation", ControlType::Ventilation},
    {"AudioZoneV2", ControlType::AudioPlayer},
    {"TimedSwitch", ControlType::TimedSwitch},
    {"Pushbutton", ControlType::Pushbutton},
    {"Window", ControlType::Window},
    {"Alarm", ControlType::Alarm},
    {"Sauna", ControlType::Sauna},
    {"PoolController", ControlType::Pool},
    {"SystemStatus", ControlType::SystemStatus},
    {"InfoOnlyAnalog", ControlType::InfoOnlyAnalog},
};

// The class of a kind; a plain control of that kind while it has none.
CControl* MakeControl(ControlType kind, const std::string& uuid, const std::string& name,
                      CQbWebsocketCommunicator* session) {
    switch (kind) {
        case ControlType::Jalousie: return new CJalousieControl(uuid, name, session);
        case ControlType::Light: return new CLightControl(uuid, name, session);
        case ControlType::IRoom: return new CIRoomControl(uuid, name, session);
        case ControlType::Switch: return new CSwitchControl(uuid, name, session);
        case ControlType::Gate: return new CGateControl(uuid, name, session);
        case ControlType::Ventilation: return new CVentilationControl(uuid, name, session);
        case ControlType::AudioPlayer: return new CAudioPlayerControl(uuid, name, session);
        case ControlType::TimedSwitch: return new CTimedSwitchControl(uuid, name, session);
        case ControlType::Pushbutton: return new CPushbuttonControl(uuid, name, session);
        case ControlType::Window: return new CWindowControl(uuid, name, session);
        case ControlType::Alarm: return new CAlarmControl(uuid, name, session);
        case ControlType::Sauna: return new CSaunaControl(uuid, name, session);
        case ControlType::Pool: return new CPoolControl(uuid, name, session);
        case ControlType::InfoOnlyAnalog: return new CInfoOnlyAnalogControl(uuid, name, session);
        default: return new CControl(uuid, name, session, kind);
    }
}
}  // namespace

// --------------------------------------------------------------- readers

bool CQbWebsocketCommunicator::IsValid(const picojson::value& v) { return zk::CPJson::PJsonIsValid(v); }
bool CQbWebsocketCommunicator::GetBool(const picojson::value& v, bool& out) {
    return zk::CPJson::PJsonGetBool(v, out);
}
bool CQbWebsocketCommunicator::GetInt(const picojson::value& v, int& out) {
    return zk::CPJson::PJsonGetInt(v, out);
}
bool CQbWebsocketCommunicator::GetDouble(const picojson::value& v, double& out) {
    return PJsonGetDouble(v, out);
}
bool CQbWebsocketCommunicator::GetString(const picojson::value& v, std::string& out) {
    return zk::CPJson::PJsonGetString(v, out);
}
bool CQbWebsocketCommunicator::GetArray(const picojson::value& v, picojson::array& out) {
    return zk::CPJson::PJsonGetArray(v, out);
}
bool CQbWebsocketCommunicator::GetObject(const picojson::value& v, picojson::object& out) {
    return zk::CPJson::PJsonGetObject(v, out);
}

bool CQbWebsocketCommunicator::IsUnsupportedControlType(const std::string& type) {
    return type == "IRoomController";
}

CControl* CQbWebsocketCommunicator::ControlFactory(const std::string& uuid, const std::string& name,
                                                   const std::string& type) {
    if (IsUnsupportedControlType(type)) return nullptr;
    if (type == "SystemStatus") return new CSystemStatusControl(uuid, name, this);
    for (const auto& row : kControlTypes)
        if (type == row.text) return MakeControl(row.kind, uuid, name, this);
    return new CControl(uuid, name, this, ControlType::Plain);
}

// ------------------------------------------------------------------ load

void CQbWebsocketCommunicator::HandleStructureFile(const std::string& text) {
    // A file of a connection attempt that a restart ended: the new attempt
    // loads the structure again (checked once more under the structure
    // mutex, where the model changes).
    if (attempt.load() != messageAttempt.load()) return;
    // Strict parse: a cut file must not make every missing control vanish.
    picojson::value root;
    if (!ParseStructureFile(text, root)) return;
    auto& file = root.get<picojson::object>();

    bool structureChange = false;
    std::string stamp = GetLastModified();
    if (GetString(Member(file, "lastModified"), stamp)) {
        std::lock_guard<std::mutex> lock(textMutex);
        structureChange = stamp != lastModified;
        lastModified = stamp;
    }
    const picojson::value& info = Member(file, "qbInfo");
    if (info.is<picojson::object>()) {
        const auto& qb = info.get<picojson::object>();
        std::lock_guard<std::mutex> lock(textMutex);
        GetString(Member(qb, "serialNr"), serial);
        GetString(Member(qb, "qbName"), qbName);
        GetString(Member(qb, "projectName"), projectName);
        GetString(Member(qb, "currency"), currency);
        int unit = tempUnit.load();
        if (GetInt(Member(qb, "tempUnit"), unit)) tempUnit.store(unit);
    }

    bool newControls = false;
    std::vector<CControl*> updated;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
        if (attempt.load() != messageAttempt.load()) return;
        ClearObsoleteObjects();
        loadStartMark = markCounter;
        robbedControls.clear();
        auto list = [&](const char* key) -> picojson::object* {
            auto it = file.find(key);
            return it != file.end() && it->second.is<picojson::object>() ? &it->second.get<picojson::object>()
                                                                         : nullptr;
        };
        if (auto* r = list("rooms")) UpdateRooms(*r);
        if (auto* c = list("cats")) UpdateCategories(*c);
        if (auto* c = list("controls")) newControls = UpdateControls(*c, updated, structureChange);
        if (auto* m = list("messageCenter")) newControls = UpdateSystemStatus(*m, updated) || newControls;
        if (auto* g = list("globalStates")) UpdateGlobalStates(*g);
        robbedControls.clear();
    }
    // A file that loads ends a streak of refusals: the next waits the first wait.
    nextRefusalWaitMs.store(0);
    RegisterForStatusUpdates();
    if (structureChange || newControls) {
        ForEachListener([&](ICommunicatorListener* l) { l->OnStructureChanged(newControls); });
        if (newControls) ForEachListener([](ICommunicatorListener* l) { l->OnNewControlsAvailable(); });
    }
    for (CControl* c : updated) c->InformListenersOnUpdated();
}

bool CQbWebsocketCommunicator::ParseStructureFile(const std::string& text, picojson::value& root) {
    zk::utils::xJsonParseFailure failure;
    if (!zk::utils::ParseJsonBounded(text, root, kStructureTreeFactor * transport->GetAssemblyCap(),
                                     &failure)) {
        root = picojson::value();  // never load a part of it
        // The tree's budget follows the message cap.
        const bool tooLarge = failure.reason == zk::utils::EJsonParseError::kTooLarge;
        RefuseStructureFile(text.size(),
                            std::string(zk::utils::JsonParseErrorText(failure.reason)) + " at byte " +
                                std::to_string(failure.offset),
                            tooLarge ? "HKPLUGIN_STRUCTURE_MAX raises the limit" : nullptr);
        return false;
    }
    if (!root.is<picojson::object>()) {
        RefuseStructureFile(text.size(), "not a JSON object");
        return false;
    }
    return true;
}

void CQbWebsocketCommunicator::RefuseStructureFile(size_t size, const std::string& why, const char* hint) {
    // A file of an attempt that a restart ended leaves the new one alone.
    // Under the listener mutex no attempt begins between the check and the
    // close: a restart on another thread must not have its new connection
    // closed and held in the refusal wait.
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (attempt.load() != messageAttempt.load()) return;
    CLog::Instance()->e("WS", "HandleStructureFile - structure file of " + std::to_string(size) +
                                  " bytes refused: " + why + "; closing the connection" +
                                  (hint ? std::string("; ") + hint : std::string()));
    // The session reconnects after the refusal wait; the model stays as it
    // is until the next file loads.
    attemptRefused.store(true);
    transport->Stop(false);
}

// A uuid text that no table entry can name is left out: the tables skip it
// either way.
void CQbWebsocketCommunicator::IndexState(CState* s) {
    xUuidKey key;
    if (s && UuidKeyFromText(s->Uuid(), key)) stateIndex.Put(key, s);
}

void CQbWebsocketCommunicator::UnindexState(CState* s) {
    xUuidKey key;
    if (s && UuidKeyFromText(s->Uuid(), key)) stateIndex.Remove(key, s);
}

void CQbWebsocketCommunicator::RegisterForStatusUpdates() {
    // Nothing when a restart began during the load: the status updates
    // must not be asked for on the new connection ahead of its login.
    AttemptStep(messageAttempt.load(), waitingforstates, "jdev/sps/enablebinstatusupdate");
}

void CQbWebsocketCommunicator::ClearObsoleteObjects() {
    for (const auto& [uuid, kind] : obsolete) {
        switch (kind) {
            case objecttype::room: rooms.erase(uuid); break;
            case objecttype::category: categories.erase(uuid); break;
            case objecttype::control: controls.erase(uuid); break;
            case objecttype::state: {
                // Ownership decides. An empty entry was left by a departed control.
                // A control's live state under this uuid is one that moved there:
                // its control deletes it when it lets it go. Only a global state
                // that left the file is retired (kept alive for its listeners).
                auto it = states.find(uuid);
                if (it == states.end()) break;
                CState* s = it->second;
                if (s && s->Owner()) break;
                if (s) {
                    UnindexState(s);
                    retiredGlobalStates.push_back(s);
                }
                states.erase(it);
                break;
            }
        }
    }
    obsolete.clear();
}

template <typename T>
bool CQbWebsocketCommunicator::UpdatePlaces(const picojson::object& list, std::map<std::string, T*>& places,
                                            objecttype kind) {
    auto copy = places;
    bool created = false;
    // Values carry over from the previous entry when a key is missing.
    std::string uuid, name;
    bool favorite = false;
    int type = 0;
    for (const auto& item : list) {
        const picojson::value& entry = item.second;
        if (!entry.is<picojson::object>()) continue;
        const picojson::object& o = entry.get<picojson::object>();
        GetString(Member(o, "uuid"), uuid);
        GetString(Member(o, "name"), name);
        GetBool(Member(o, "isFavorite"), favorite);
        T* fresh = new T(uuid, name);
        fresh->SetFavorite(favorite);
        if constexpr (std::is_same_v<T, CRoom>) {
            GetInt(Member(o, "type"), type);
            fresh->SetRoomType(type);
        }
        picojson::value details = Member(o, "details");
        auto it = places.find(uuid);
        if (it == places.end() || !it->second) {
            places[uuid] = fresh;
            created = true;
        } else {
            it->second->Update(fresh, details);
            delete fresh;
        }
        // In both cases: a uuid that a control named before the file defined
        // it must not be taken for one that left.
        copy.erase(uuid);
    }
    for (auto& [id, gone] : copy) {
        obsolete[id] = kind;
        delete gone;
        places[id] = nullptr;
    }
    return created;
}

bool CQbWebsocketCommunicator::UpdateRooms(const picojson::object& list) {
    return UpdatePlaces(list, rooms, objecttype::room);
}

bool CQbWebsocketCommunicator::UpdateCategories(const picojson::object& list) {
    return UpdatePlaces(list, categories, objecttype::category);
}

void CQbWebsocketCommunicator::ArmControl(CControl* control) {
    control->SetStatesNotReady();
    pendingStates += static_cast<int>(control->GetStatesMap().size());
}

bool CQbWebsocketCommunicator::UpdateControls(picojson::object& list, std::vector<CControl*>& updated,
                                              bool& structureChanged) {
    // Any reload of a session that already had controls counts as a change.
    if (!controls.empty()) structureChanged = true;
    // Sized for what the file names (a reload replaces states mostly one for
    // one); the index grows by itself if more come.
    stateIndex.Reserve(std::max(states.size(), CountStates(list)));
    pendingStates.store(0);
    bool created = false;
    bool changeFlag = false;
    std::map<std::string, std::vector<std::string>> linksOf;
    std::string uuid, name, type, roomUuid, catUuid;
    bool favorite = false, secured = false;
    picojson::value noDetails;
    for (auto& [key, entry] : list) {
        if (!entry.is<picojson::object>()) continue;
        xControlMembers m = FindControlMembers(entry.get<picojson::object>());
        if (m.uuid) TakeString(*m.uuid, uuid);
        if (m.name) TakeString(*m.name, name);
        if (m.type) TakeString(*m.type, type);
        if (m.room) TakeString(*m.room, roomUuid);
        if (m.cat) TakeString(*m.cat, catUuid);
        if (m.favorite) GetBool(*m.favorite, favorite);
        if (m.secured) GetBool(*m.secured, secured);
        int restrictions = 0;
        if (m.restrictions) GetInt(*m.restrictions, restrictions);
        std::vector<std::string> links;
        if (m.links && m.links->is<picojson::array>())
            for (const auto& l : m.links->get<picojson::array>()) {
                std::string target;
                if (GetString(l, target)) links.push_back(std::move(target));
            }

        CControl* fresh = ControlFactory(uuid, name, type);
        if (!fresh) continue;
        fresh->SetType(type);
        fresh->SetFavorite(favorite);
        fresh->SetSecured(secured);
        fresh->SetRoom(rooms[roomUuid]);  // unknown: a null entry
        fresh->SetCategory(categories[catUuid]);
        fresh->SetRestrictions(restrictions);
        fresh->SetLinksTo(links);
        picojson::value& detailsValue = m.details ? *m.details : noDetails;
        fresh->SetDetails(detailsValue);
        if (links.empty())
            linksOf.erase(uuid);
        else
            linksOf[uuid] = std::move(links);

        CControl* stored;
        auto it = controls.lower_bound(uuid);
        if (it == controls.end() || it->first != uuid || !it->second) {
            if (it != controls.end() && it->first == uuid)
                it->second = fresh;
            else
                controls.emplace_hint(it, uuid, fresh);
            stored = fresh;
            created = true;
        } else {
            stored = it->second;
            if (stored->Update(fresh, detailsValue)) changeFlag = true;
            delete fresh;
        }
        stored->loadMark = ++markCounter;
        if (m.states && m.states->is<picojson::object>() &&
            UpdateControlStates(stored, m.states->get<picojson::object>()))
            changeFlag = true;
        ArmControl(stored);
        stored->Finalize();
        if (changeFlag) updated.push_back(stored);
    }

    std::map<std::string, std::vector<std::string>> linkedBy;
    for (const auto& [id, links] : linksOf) {
        auto source = controls.find(id);
        if (source == controls.end() || !source->second) continue;
        for (const auto& target : links) linkedBy[target].push_back(id);
    }
    for (auto& [target, sources] : linkedBy) {
        auto it = controls.find(target);
        if (it == controls.end() || !it->second) continue;
        if (it->second->SetLinkedBy(sources) &&
            std::find(updated.begin(), updated.end(), it->second) == updated.end())
            updated.push_back(it->second);
    }

    // Controls this load did not name have left (the message center of the
    // previous load stays until the next one).
    CSystemStatusControl* status = systemStatusControl.load();
    std::vector<std::pair<std::string, CControl*>> gone;
    for (auto& [id, c] : controls)
        if (c && c->loadMark <= loadStartMark && c != status) gone.emplace_back(id, c);
    for (auto& [id, c] : gone) {
        obsolete[id] = objecttype::control;
        for (auto& [sid, s] : c->GetStatesMap()) UnindexState(s);
        c->SetObsolete(states, obsolete);
        if (status) status->RemoveFromSystemStatusMessages(c);
        updated.erase(std::remove(updated.begin(), updated.end(), c), updated.end());
        delete c;
        controls.erase(id);
    }
    return created;
}

bool CQbWebsocketCommunicator::UpdateControlStates(CControl* control, picojson::object& list) {
    // This entry's mark: a state it names gets it; one marked after the
    // load's start was named in this load (by its holder).
    const uint64_t mark = ++markCounter;
    // A control that lost states to another one earlier in this load.
    bool changed = robbedControls.erase(control) > 0;
    std::string uuid;
    for (auto& [name, v] : list) {
        if (v.is<picojson::null>()) continue;
        if (!TakeString(v, uuid)) continue;
        // The index holds every state of the map under a uuid that a table
        // can name: one probe instead of a search through the map's texts.
        xUuidKey key;
        bool keyed = UuidKeyFromText(uuid, key);
        CState* held = nullptr;
        if (keyed) {
            held = stateIndex.Find(key);
        } else {
            auto it = states.find(uuid);
            if (it != states.end()) held = it->second;
        }
        // The map entry of a uuid is always its holder's state.
        if (held && held->Owner() == control) {
            held->loadMark = mark;
            continue;
        }
        if (held && held->Owner() && held->loadMark > loadStartMark) {
            // Named by two controls: the first in load order keeps it.
            CLog::Instance()->e(control->Name(), "State '" + name + "' (" + uuid +
                                                     ") is already a state of " +
                                                     held->Owner()->GetLogText(false) + ": left out");
            continue;
        }
        if (held && held->Owner()) {
            // The uuid moves here from a control that has not named it in
            // this load: that control lets its state go now.
            robbedControls.insert(held->Owner());
            ReleaseControlState(held->Owner(), held);
        } else if (held) {
            // A uuid held by a global state keeps that object alive.
            retiredGlobalStates.push_back(held);
        }
        auto* s = new CState(uuid, name, control);
        s->loadMark = mark;
        control->AddState(s);
        // Files list their uuids mostly in order: the end is a good hint. An
        // entry that is already there (emptied when its control left in this
        // load, or a displaced global state) takes the new state.
        auto it = states.emplace_hint(states.end(), std::move(uuid), s);  // read from the file once
        it->second = s;
        if (keyed) stateIndex.Put(key, s);
        changed = true;
    }
    // The states this entry no longer names.
    std::vector<CState*> left;
    for (auto& [id, s] : control->GetStatesMap())
        if (s && s->loadMark != mark) left.push_back(s);
    for (CState* s : left) ReleaseControlState(control, s);
    return changed || !left.empty();
}

void CQbWebsocketCommunicator::ReleaseControlState(CControl* control, CState* s) {
    std::string uuid = s->Uuid();
    obsolete[uuid] = objecttype::state;
    s->InformListenersOnObsolete();
    control->ForgetState(s);
    control->RemoveState(uuid);
    // Only an entry that is still this state's: the uuid may belong to
    // another control already.
    auto it = states.find(uuid);
    if (it != states.end() && it->second == s) states.erase(it);
    UnindexState(s);
    delete s;
}

bool CQbWebsocketCommunicator::UpdateSystemStatus(picojson::object& messageCenter,
                                                  std::vector<CControl*>& updated) {
    bool created = false;
    if (!messageCenter.empty() && messageCenter.begin()->second.is<picojson::object>()) {
        auto& o = messageCenter.begin()->second.get<picojson::object>();
        std::string uuid, name;
        GetString(Member(o, "uuidAction"), uuid);
        GetString(Member(o, "name"), name);
        CControl* fresh = ControlFactory(uuid, name, "SystemStatus");
        fresh->SetType("SystemStatus");
        CControl* stored;
        auto it = controls.find(uuid);
        if (it == controls.end() || !it->second) {
            controls[uuid] = fresh;
            stored = fresh;
            systemStatusControl.store(static_cast<CSystemStatusControl*>(fresh));
            created = true;
        } else {
            stored = it->second;
            delete fresh;
            if (auto* s = dynamic_cast<CSystemStatusControl*>(stored)) systemStatusControl.store(s);
        }
        stored->loadMark = ++markCounter;
        auto stateList = o.find("states");
        bool statesChanged = false;
        if (stateList != o.end() && stateList->second.is<picojson::object>()) {
            statesChanged = UpdateControlStates(stored, stateList->second.get<picojson::object>());
            ArmControl(stored);
        }
        stored->Finalize();
        if (statesChanged) updated.push_back(stored);
    }
    if (CSystemStatusControl* status = systemStatusControl.load())
        for (auto& [id, c] : controls)
            if (c && c != status) status->RegisterForSystemStatusMessages(c);
    return created;
}

void CQbWebsocketCommunicator::UpdateGlobalStates(const picojson::object& list) {
    for (const char* name : kGlobalStateNames) CreateAndStoreGlobalState(name, list);
}

void CQbWebsocketCommunicator::CreateAndStoreGlobalState(const std::string& name,
                                                         const picojson::object& list) {
    std::string uuid;
    if (GetString(Member(list, name.c_str()), uuid)) {
        globalStates[name] = uuid;
        CState*& slot = states[uuid];
        if (!slot) {
            // A global state that comes back after missing a load is the same
            // object again, so that its listeners keep hearing it.
            auto back = std::find_if(retiredGlobalStates.begin(), retiredGlobalStates.end(),
                                     [&](CState* r) { return r->Uuid() == uuid && r->Name() == name; });
            if (back != retiredGlobalStates.end()) {
                slot = *back;
                retiredGlobalStates.erase(back);
            } else {
                slot = new CState(uuid, name, nullptr);
            }
            IndexState(slot);
        }
        obsolete.erase(uuid);
        return;
    }
    auto known = globalStates.find(name);
    if (known == globalStates.end()) return;
    auto it = states.find(known->second);
    // Kept alive with its value and listeners; the next load drops its uuid.
    if (it != states.end() && it->second) obsolete[known->second] = objecttype::state;
}

// -------------------------------------------------------------- readers

void CQbWebsocketCommunicator::GetRooms(std::vector<CRoom*>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, r] : rooms) out.push_back(r);
}

void CQbWebsocketCommunicator::GetCategories(std::vector<CCategory*>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, c] : categories) out.push_back(c);
}

void CQbWebsocketCommunicator::GetControls(std::vector<CControl*>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, c] : controls) out.push_back(c);
}

void CQbWebsocketCommunicator::GetStates(std::vector<CState*>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, s] : states) out.push_back(s);
}

void CQbWebsocketCommunicator::GetObsoleteUuids(std::vector<std::string>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, kind] : obsolete) out.push_back(id);
}

namespace {
template <typename T>
T* Find(std::map<std::string, T*>& map, const std::string& uuid) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    auto it = map.find(uuid);
    return it == map.end() ? nullptr : it->second;
}
}  // namespace

CRoom* CQbWebsocketCommunicator::GetRoom(const std::string& uuid) { return Find(rooms, uuid); }
CCategory* CQbWebsocketCommunicator::GetCategory(const std::string& uuid) { return Find(categories, uuid); }
CControl* CQbWebsocketCommunicator::GetControl(const std::string& uuid) { return Find(controls, uuid); }
CState* CQbWebsocketCommunicator::GetState(const std::string& uuid) { return Find(states, uuid); }

CState* CQbWebsocketCommunicator::GetGlobalState(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    auto it = globalStates.find(name);
    return it == globalStates.end() ? nullptr : Find(states, it->second);
}

void CQbWebsocketCommunicator::ListMissingStateControls(std::map<CControl*, std::vector<CState*>>& missing) {
    if (state.load() != waitingforstates) return;
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, c] : controls) {
        if (!c || c->NotReadyStates() <= 0) continue;
        for (auto& [sid, s] : c->GetStatesMap())
            if (s && !s->IsReady()) missing[c].push_back(s);
    }
}

namespace {
template <typename T>
void DeleteAll(std::map<std::string, T*>& map) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [id, p] : map) delete p;
    map.clear();
}
}  // namespace

void CQbWebsocketCommunicator::DeleteRooms() { DeleteAll(rooms); }
void CQbWebsocketCommunicator::DeleteCategories() { DeleteAll(categories); }
void CQbWebsocketCommunicator::DeleteControls() {
    systemStatusControl.store(nullptr);
    DeleteAll(controls);
}
void CQbWebsocketCommunicator::DeleteStates() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
        stateIndex.Clear();
    }
    DeleteAll(states);
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (CState* s : retiredGlobalStates) delete s;
    retiredGlobalStates.clear();
}

void CQbWebsocketCommunicator::DeleteAllObjects() {
    DeleteRooms();
    DeleteCategories();
    DeleteControls();
    DeleteStates();
}

std::string CQbWebsocketCommunicator::GetLogText() {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    std::string text = "---- ROOMS ----\n";
    for (auto& [id, r] : rooms)
        if (r) text += r->GetLogText() + "\n";
    text += "---- CATEGORIES ----\n";
    for (auto& [id, c] : categories)
        if (c) text += c->GetLogText() + "\n";
    text += "---- CONTROLS ----\n";
    for (auto& [id, c] : controls)
        if (c) text += c->GetLogText(true) + "\n";
    return text;
}

}  // namespace zk::wscommunicator
