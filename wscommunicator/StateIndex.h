#pragma once
// The session's states by binary uuid, for the state tables: an open-
// addressing table built once per structure load, so that a table entry
// costs one probe sequence in one array instead of a walk through a tree of
// uuid texts.
#include <cstddef>
#include <vector>

#include "wscommunicator/BinaryMessages.h"

namespace zk::wscommunicator {

class CState;

class CStateIndex {
public:
    // Replaces the contents; `count` is a hint for the number of entries.
    void Reset(size_t count);
    // A key given twice keeps its first state.
    void Add(const xUuidKey& key, CState* state);
    CState* Find(const xUuidKey& key) const {
        if (slots.empty()) return nullptr;
        for (size_t i = xUuidKeyHash()(key) & mask;; i = (i + 1) & mask) {
            const xSlot& s = slots[i];
            if (!s.state) return nullptr;
            if (s.key == key) return s.state;
        }
    }
    void Clear() { Reset(0); }
    size_t Size() const { return used; }

private:
    struct xSlot {
        xUuidKey key;
        CState* state = nullptr;
    };
    std::vector<xSlot> slots;  // a power of two in size, at most half full
    size_t mask = 0;
    size_t used = 0;
};

}  // namespace zk::wscommunicator
