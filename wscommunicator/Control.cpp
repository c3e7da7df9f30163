/*
 * Keeps one control's states, readiness count, links and listeners, and passes changes on to the
 * listeners and the session. The loader fills the state map, PickStates then resolves state names
 * into member slots, and the Read helpers serve values from those slots. SetStatesNotReady arms
 * the count of awaited first values, StateReady lowers it, and CountWaiting reports crossings of
 * zero to the session. Separate mutexes guard the members, the type and links, the status entries
 * and the listeners, while several walks of the state map take the shared g_mtxStructure.
 */
#include "wscommunicator/Control.h"

#include <algorithm>

#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/SystemStatusControl.h"
#include "wscommunicator/WsLog.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CControl::CControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* comm,
                   ControlType k)
    : CObjectBase(uuid, name), kind(k), communicator(comm) {}

CControl::~CControl() {
    // A control that goes while still waiting, say with a count of 2, takes itself out of the
    // session's tally here; with a count of 0 or -1 nothing is reported.
    CountWaiting(notReadyStates.load(), 0);
    if (communicator) communicator->RemoveMessageResponseReceiver(this);
}

bool CControl::Update(CObjectBase* other, picojson::value& details) {
    auto* o = dynamic_cast<CControl*>(other);
    if (!o) return CObjectBase::Update(other, details);
    bool changed = CObjectBase::Update(other, details);
    // The comparison must come before the setters, which overwrite the old values. The short
    // circuit skips just the comparing; the setters below run in either case.
    changed =
        changed || o->Room() != Room() || o->Category() != Category() || o->Restrictions() != Restrictions();
    SetRoom(o->Room());
    SetCategory(o->Category());
    SetRestrictions(o->Restrictions());
    std::vector<std::string> theirLinks, theirLinkedBy;
    // Each call locks and releases one control's textMutex, so the two controls' mutexes are not
    // held together.
    o->GetLinkedControlUuids(theirLinks);
    o->GetControlUuidsLinkedBy(theirLinkedBy);
    if (SetLinksTo(theirLinks)) changed = true;
    // The result is dropped: a change in the incoming links alone does not make Update return
    // true.
    SetLinkedBy(theirLinkedBy);
    return changed;
}

void CControl::OnResponseReceived(std::string&, std::string&) {}
void CControl::SetDetails(picojson::value&) {}
void CControl::Finalize() {}
void CControl::ForgetState(CState* state) {
    if (!state) return;
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    for (auto& slot : stateSlots)
        if (*slot.member == state) *slot.member = nullptr;
    // Only the departing entries: the others stay readable without a log line.
    for (auto it = stateNames.begin(); it != stateNames.end();)
        it = it->second == state ? stateNames.erase(it) : std::next(it);
}

// Stores the address of the member, not its value, so the member has to stay in place as long as
// the slots are used. The name is kept as a view and must outlive the slot too.
void CControl::AddStateSlot(const char* stateName, CState** member) {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    *member = nullptr;
    if (stateSlots.empty()) stateSlots.reserve(8);
    stateSlots.push_back({stateName, member});
}

void CControl::PickStates() {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    // The constructors have registered every slot: drop the room reserved
    // for more (once; controls are made by the thousand).
    if (stateSlots.capacity() > stateSlots.size()) stateSlots.shrink_to_fit();
    // Cleared first, so a slot whose state is gone from the map ends up null instead of keeping a
    // pointer from an earlier pick.
    for (auto& slot : stateSlots) *slot.member = nullptr;
    stateNames.clear();
    for (auto& [uuid, s] : states) {
        if (!s) continue;
        const std::string& stateName = s->Name();
        for (auto& slot : stateSlots)
            if (stateName == slot.name) *slot.member = s;
        if (useNameMap) stateNames[stateName] = s;
    }
}

// The member comes in by reference so that the pointer is read under the lock. Passed by value, it
// would be copied before the lock was taken and could name a state that ForgetState has since
// dropped. The Read helpers below depend on the same thing.
bool CControl::IsMemberReady(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady();
}

bool CControl::ReadBool(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady() && member->GetBoolValue();
}

int CControl::ReadInt(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady() ? member->GetIntValue() : 0;
}

float CControl::ReadFloat(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady() ? member->GetFloatValue() : 0.0f;
}

double CControl::ReadDouble(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady() ? member->GetDoubleValue() : 0.0;
}

std::string CControl::ReadText(CState* const& member) const {
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return member && member->IsReady() ? member->GetTextValue() : std::string();
}

CState* CControl::FindNamedState(const std::string& stateName) const {
    return ReadNamed<CState*>(stateName, nullptr, [](CState* s) { return s; });
}

void CControl::LogMissingState(const std::string& stateName) const {
    CLog::Instance()->e(Name(), "Could not find the state '" + stateName + "' in the mapStateNames");
}

template <typename F>
void CControl::ForEachListener(F&& call) {
    // Held for the whole round of calls, so a RemoveListener on another thread returns only once
    // the running round has ended.
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    listeners.ForEach(call);
}

void CControl::InformListenersOnAllStatesReady() {
    ForEachListener([this](IControlListener* l) { l->OnControlAllStatesReady(this); });
}

void CControl::InformListenersOnUpdated() {
    ForEachListener([this](IControlListener* l) { l->OnControlUpdated(this); });
}

void CControl::InformListenersOnObsolete() {
    std::string id = Uuid();
    ForEachListener([&](IControlListener* l) { l->OnControlObsolete(id); });
}

void CControl::InformListenersOnSystemStatusChanged(SystemStatusEntryList& list) {
    ForEachListener([&](IControlListener* l) { l->OnControlSystemStatusChanged(this, list); });
}

void CControl::OnSystemStatusUpdated(CSystemStatusControl* statusControl) {
    if (!statusControl) return;
    std::lock_guard<zk::utils::CCompactMutex> lock(entriesMutex);
    SystemStatusEntryList mine = statusControl->GetEntriesForUuid(Uuid());
    // Silent only when there was nothing before and there is nothing now. Going from some entries
    // to none is still announced, with an empty list, so listeners can clear what they show.
    if (mine.empty() && entries.empty()) return;
    entries = mine;
    InformListenersOnSystemStatusChanged(mine);
}

std::string CControl::Type() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    return type;
}

void CControl::SetType(const std::string& value) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    type = value;
}

bool CControl::IsLinked() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    return !linkedBy.empty();
}

CState* CControl::GetStateByUuid(const std::string& uuid) {
    auto it = states.find(uuid);
    return it == states.end() ? nullptr : it->second;
}

// Walks in uuid order and returns the first match, whereas PickStates lets the last one win: with
// two states of the same name, this gives the lower uuid and the slot holds the higher.
CState* CControl::GetStateByName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [uuid, s] : states)
        if (s && s->Name() == name) return s;
    return nullptr;
}

void CControl::GetStateUuids(std::vector<std::string>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    // The key is a string_view, which converts to std::string only explicitly; emplace_back does
    // that, push_back would not compile.
    for (auto& [uuid, s] : states) out.emplace_back(uuid);
}

void CControl::GetStateNames(std::vector<std::string>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [uuid, s] : states)
        if (s) out.push_back(s->Name());
}

void CControl::GetStates(std::vector<CState*>& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    // Null entries are passed on as well, unlike in GetStateNames, so callers have to check each
    // pointer.
    for (auto& [uuid, s] : states) out.push_back(s);
}

void CControl::GetLinkedControlUuids(std::vector<std::string>& out) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    // Puts the links in front of what the caller already has: links {a, b} and out {c} give {a, b,
    // c}.
    out.insert(out.begin(), linksTo.begin(), linksTo.end());
}

void CControl::GetControlUuidsLinkedBy(std::vector<std::string>& out) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    out.insert(out.begin(), linkedBy.begin(), linkedBy.end());
}

bool CControl::SetLinksTo(const std::vector<std::string>& links) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    // Order counts: {a, b} against {b, a} is reported as a difference.
    bool differs = links != linksTo;
    linksTo = links;
    return differs;
}

bool CControl::SetLinkedBy(const std::vector<std::string>& links) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    bool differs = links != linkedBy;
    linkedBy = links;
    return differs;
}

bool CControl::AddListener(IControlListener* listener) {
    if (!listener) return false;
    SystemStatusEntryList copy;
    {
        // The copy is made in its own scope so that entriesMutex is free again before
        // listenerMutex is taken. OnSystemStatusUpdated takes listenerMutex while holding
        // entriesMutex; nesting them the other way round here could deadlock.
        std::lock_guard<zk::utils::CCompactMutex> lock(entriesMutex);
        copy = entries;
    }
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    listeners.Add(listener);
    // A new listener gets the current entries at once, even an empty list, and need not wait for
    // the next status change.
    listener->OnControlSystemStatusChanged(this, copy);
    return true;
}

bool CControl::RemoveListener(IControlListener* listener) {
    if (!listener) return false;
    std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(listenerMutex);
    return listeners.Remove(listener);
}

bool CControl::AddListenerToAllStates(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    // Reaches the states present now; one added to the map later does not get this listener.
    for (auto& [uuid, s] : states)
        if (s) s->AddListener(listener);
    return true;
}

bool CControl::RemoveListenerFromAllStates(IStateListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mtxStructure);
    for (auto& [uuid, s] : states)
        if (s) s->RemoveListener(listener);
    return true;
}

void CControl::GetSystemStatusEntries(SystemStatusEntryList& out) {
    std::lock_guard<zk::utils::CCompactMutex> lock(entriesMutex);
    out.insert(out.end(), entries.begin(), entries.end());
}

void CControl::SendCommand(const std::string& command, bool withAnswer) {
    if (!communicator) return;
    std::string message = "jdev/sps/io/" + Uuid() + "/" + command;
    // With an answer wanted, the control itself is the receiver, which is why the destructor has
    // to deregister it. A command "on" is sent as "jdev/sps/io/", the uuid, then "/on".
    if (withAnswer)
        communicator->SendMessage(message, this);
    else
        communicator->SendMessage(message);
}

void CControl::SetStatesNotReady() {
    for (auto& [uuid, s] : states)
        if (s) s->SetNotReady();
    const int armed = static_cast<int>(states.size());
    // The exchange yields the count being replaced. Arming five states from the initial -1 reports
    // one more waiting control; arming again from 2 to 5 reports nothing, as the control was
    // already counted.
    CountWaiting(notReadyStates.exchange(armed), armed);
}

void CControl::StateReady() {
    if (communicator) communicator->ControlStateReady();
    // fetch_sub returns the value before the step, so with three states the calls see 3, 2 and 1,
    // and just the call that saw 1 informs the listeners, even if states report from several
    // threads. A further call goes from 0 to -1 and announces nothing.
    const int before = notReadyStates.fetch_sub(1);
    CountWaiting(before, before - 1);
    if (before - 1 == 0) InformListenersOnAllStatesReady();
}

void CControl::CountWaiting(int before, int after) {
    // Each change of the count is one atomic step that knows the value it
    // replaced, so the session's tally follows the counts exactly, from
    // whichever thread they change.
    const bool was = before > 0, is = after > 0;
    // 0 to 5 adds one, 1 to 0 takes one away, and 5 to 4 stays on the same side and is not
    // reported.
    if (communicator && was != is) communicator->ControlWaitingChanged(kind, is ? 1 : -1);
}

void CControl::SetObsolete(std::map<std::string, CState*>& sessionStates,
                           std::map<std::string, objecttype>& obsolete) {
    for (auto entry = states.begin(); entry != states.end();) {
        CState* s = entry->second;
        if (!s) {
            ++entry;
            continue;
        }
        // Comes first, while the state is still intact and reachable, because its listeners may
        // look at it.
        s->InformListenersOnObsolete();
        const std::string id(entry->first);
        obsolete[id] = objecttype::state;
        // Only an entry that is still this state's: the uuid may have moved
        // to another control in this load.
        auto it = sessionStates.find(id);
        // Nulled rather than erased, so the uuid stays in the session's map without a pointer to
        // the freed state.
        if (it != sessionStates.end() && it->second == s) it->second = nullptr;
        ForgetState(s);
        // Out of the map before it goes: the key is the state's own text.
        entry = states.erase(entry);
        delete s;
    }
    // The loop has erased each real state, so only null entries can be left to drop.
    states.clear();
    InformListenersOnObsolete();
}

// Puts each state on a line of its own below the base text, in uuid order.
std::string CControl::GetLogText(bool withStates) {
    std::string text = CObjectBase::GetLogText();
    if (withStates)
        for (auto& [uuid, s] : states)
            if (s) text += "\n   " + s->GetLogText();
    return text;
}

}  // namespace zk::wscommunicator
