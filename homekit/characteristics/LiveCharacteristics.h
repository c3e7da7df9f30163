#pragma once
// The characteristics alive now, for raises posted to the run loop from other
// threads: a post carries the characteristic's address and its registration
// number, and runs on the loop only while that registration still exists, with
// the registry's lock held. A characteristic leaves the registry before any
// part of it is destroyed, so a post never reaches a freed or half-destroyed
// object (and an address reused by a newer characteristic does not match).
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zk::homekit {

class CCharacteristicBase;

class CLiveCharacteristics {
public:
    // Created once and never destroyed: the loop may run posts at process end.
    static CLiveCharacteristics* Instance();

    void Add(CCharacteristicBase* characteristic);
    // Waits for a posted raise of it that runs right now.
    void Remove(CCharacteristicBase* characteristic);
    bool Contains(const CCharacteristicBase* characteristic);

    // Queues characteristic->RaiseHAPNotification() on the run loop. False
    // when it is not registered or the loop refused the post (no loop, or its
    // queue is full).
    bool PostRaise(CCharacteristicBase* characteristic);

private:
    CLiveCharacteristics() = default;
    static void RunPostedRaise(void* context, size_t size);

    std::mutex mtx;  // held while a posted raise runs
    std::unordered_map<const CCharacteristicBase*, uint64_t> live;
    uint64_t nextRegistration = 1;
};

}  // namespace zk::homekit
