#include "wscommunicator/StateIndex.h"

#include <utility>

namespace zk::wscommunicator {

void CStateIndex::Clear() {
    std::vector<xSlot>().swap(slots);
    mask = 0;
    used = 0;
}

void CStateIndex::Reserve(size_t count) {
    size_t size = slots.empty() ? 64 : slots.size();
    while (4 * count > 3 * size) size *= 2;
    if (size > slots.size()) Rehash(size);
}

void CStateIndex::Rehash(size_t size) {
    std::vector<xSlot> old(size);
    old.swap(slots);
    mask = slots.size() - 1;
    used = 0;
    for (const xSlot& s : old)
        if (s.state) Put(s.key, s.state);
}

void CStateIndex::Put(const xUuidKey& key, CState* state) {
    if (!state) return;
    if (4 * (used + 1) > 3 * slots.size()) Rehash(slots.empty() ? 64 : 2 * slots.size());
    for (size_t i = Home(key);; i = (i + 1) & mask) {
        xSlot& s = slots[i];
        if (!s.state) {
            s.key = key;
            s.state = state;
            ++used;
            return;
        }
        if (s.key == key) {
            s.state = state;
            return;
        }
    }
}

void CStateIndex::Remove(const xUuidKey& key, const CState* expected) {
    if (slots.empty()) return;
    size_t hole = Home(key);
    for (;; hole = (hole + 1) & mask) {
        if (!slots[hole].state) return;
        if (slots[hole].key == key) break;
    }
    if (slots[hole].state != expected) return;
    // Backward shift: every later entry of the run whose home does not lie
    // cyclically in (hole, j] moves into the hole, so that no probe sequence
    // meets an empty slot before its key.
    for (size_t j = (hole + 1) & mask; slots[j].state; j = (j + 1) & mask) {
        size_t home = Home(slots[j].key);
        bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = xSlot();
    --used;
}

}  // namespace zk::wscommunicator
