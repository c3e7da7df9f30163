/*
 * Maps a controller ID to the set of characteristics holding a value for it, all under one mutex.
 * A set that becomes empty is dropped with its entry.
 */
#include "homekit/characteristics/SentValueIndex.h"

#include "homekit/characteristics/CharacteristicBase.h"

namespace zk::homekit {

CSentValueIndex* CSentValueIndex::Instance() {
    static CSentValueIndex* instance = new CSentValueIndex();
    return instance;
}

void CSentValueIndex::Add(int32_t controller, CCharacteristicBase* characteristic) {
    std::lock_guard<std::mutex> lock(mtx);
    // The first use of a controller creates its set; adding the same characteristic twice changes
    // nothing.
    holders[controller].insert(characteristic);
}

void CSentValueIndex::Remove(CCharacteristicBase* characteristic) {
    std::lock_guard<std::mutex> lock(mtx);
    for (auto it = holders.begin(); it != holders.end();) {
        it->second.erase(characteristic);
        // erase returns the next valid iterator, so the walk can go on after removing an entry.
        it = it->second.empty() ? holders.erase(it) : std::next(it);
    }
}

void CSentValueIndex::RemoveDataForSession(HAPSession* session) {
    const int32_t controller = CCharacteristicBase::GetControllerID(session);
    std::lock_guard<std::mutex> lock(mtx);
    auto it = holders.find(controller);
    if (it == holders.end()) return;
    std::unordered_set<CCharacteristicBase*> taken;
    taken.swap(it->second);
    holders.erase(it);
    // The mutex is still held and is not recursive, so a holder must not call back into this index
    // here.
    for (CCharacteristicBase* characteristic : taken) characteristic->RemoveDataForSession(session);
}

size_t CSentValueIndex::NumHolders(int32_t controller) {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = holders.find(controller);
    return it == holders.end() ? 0 : it->second.size();
}

}  // namespace zk::homekit
