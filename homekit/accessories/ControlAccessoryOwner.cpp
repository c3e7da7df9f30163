#include <mutex>
#include <shared_mutex>

#include "homekit/accessories/IControlAccessoryOwner.h"

namespace zk::homekit {

namespace {
// Shared by the calls, exclusive for a change of owner: an owner is never
// uninstalled while a call runs through it.
std::shared_mutex& OwnerMutex() {
    static std::shared_mutex* mtx = new std::shared_mutex();  // the run loop may post until the process ends
    return *mtx;
}
IControlAccessoryOwner* g_owner = nullptr;
}  // namespace

void SetControlAccessoryOwner(IControlAccessoryOwner* owner) {
    std::unique_lock<std::shared_mutex> lock(OwnerMutex());
    g_owner = owner;
}

bool WithControlAccessory(uint64_t aid, const std::function<void(CControlAccessoryBase&)>& fn) {
    std::shared_lock<std::shared_mutex> lock(OwnerMutex());
    return g_owner ? g_owner->WithControlAccessory(aid, fn) : false;
}

}  // namespace zk::homekit
