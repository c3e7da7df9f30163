#pragma once
// The session's states by binary uuid, for the state tables: an open-
// addressing table kept beside the state map by every change the loader
// makes to it, so that a table entry costs one probe sequence in one array
// instead of a walk through a tree of uuid texts.
#include <cstddef>
#include <vector>

#include "wscommunicator/BinaryMessages.h"

namespace zk::wscommunicator {

class CState;

class CStateIndex {
public:
    // Sets the state of `key` (a null state is not kept).
    void Put(const xUuidKey& key, CState* state);
    // Removes `key` only while it still gives `expected`.
    void Remove(const xUuidKey& key, const CState* expected);
    CState* Find(const xUuidKey& key) const {
        if (slots.empty()) return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & mask) {
            const xSlot& s = slots[i];
            if (!s.state) return nullptr;
            if (s.key == key) return s.state;
        }
    }
    // Room for `count` entries without growing on the way.
    void Reserve(size_t count);
    void Clear();
    size_t Size() const { return used; }

private:
    struct xSlot {
        xUuidKey key;
        CState* state = nullptr;
    };
    size_t Home(const xUuidKey& key) const { return xUuidKeyHash()(key) & mask; }
    void Rehash(size_t size);

    std::vector<xSlot> slots;  // a power of two in size, at most three quarters full
    size_t mask = 0;
    size_t used = 0;
};

}  // namespace zk::wscommunicator
