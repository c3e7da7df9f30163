#include "wscommunicator/StateIndex.h"

namespace zk::wscommunicator {

void CStateIndex::Reset(size_t count) {
    used = 0;
    if (count == 0) {
        slots.clear();
        slots.shrink_to_fit();
        mask = 0;
        return;
    }
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots.assign(size, xSlot());
    mask = size - 1;
}

void CStateIndex::Add(const xUuidKey& key, CState* state) {
    if (!state) return;
    if (2 * (used + 1) > slots.size()) {
        // More than the hint: grow and put every entry back.
        std::vector<xSlot> old;
        old.swap(slots);
        Reset(used + 1 > 8 ? 2 * (used + 1) : 16);
        for (const xSlot& s : old)
            if (s.state) Add(s.key, s.state);
    }
    for (size_t i = xUuidKeyHash()(key) & mask;; i = (i + 1) & mask) {
        xSlot& s = slots[i];
        if (!s.state) {
            s.key = key;
            s.state = state;
            ++used;
            return;
        }
        if (s.key == key) return;
    }
}

}  // namespace zk::wscommunicator
