#pragma once
// The characteristics that posted raises to the run loop from other threads:
// a post carries the characteristic's address and its registration number,
// and runs on the loop only while that registration still exists, with the
// registry's lock held. A characteristic registers at its first post (most
// never post: hidden accessories, values that only change on the loop) and
// leaves the registry when it is retired, before any part of it is
// destroyed, so a post never reaches a freed or half-destroyed object (and an
// address reused by a newer characteristic does not match).
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zk::homekit {

class CCharacteristicBase;

class CLiveCharacteristics {
public:
    // Created once and never destroyed: the loop may run posts at process end.
    static CLiveCharacteristics* Instance();

    // Waits for a posted raise of it that runs right now. Called once the
    // characteristic counts as retired.
    void Remove(CCharacteristicBase* characteristic);

    // Queues characteristic->RaiseHAPNotification() on the run loop,
    // registering it first. False when it is retired or the loop refused the
    // post (no loop, or its queue is full).
    bool PostRaise(CCharacteristicBase* characteristic);

private:
    CLiveCharacteristics() = default;
    static void RunPostedRaise(void* context, size_t size);

    std::mutex mtx;  // held while a posted raise runs
    std::unordered_map<const CCharacteristicBase*, uint64_t> live;
    uint64_t nextRegistration = 1;
};

}  // namespace zk::homekit
