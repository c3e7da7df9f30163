#include "homekit/characteristics/LiveCharacteristics.h"

#include <cstring>

#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/characteristics/CharacteristicBase.h"

namespace zk::homekit {

namespace {
struct PostedRaise {
    CCharacteristicBase* characteristic;
    uint64_t registration;
};
static_assert(sizeof(PostedRaise) <= kHAPPlatformRunLoop_MaxContextBytes, "fits the loop's context copy");
}  // namespace

CLiveCharacteristics* CLiveCharacteristics::Instance() {
    static CLiveCharacteristics* instance = new CLiveCharacteristics();
    return instance;
}

void CLiveCharacteristics::Remove(CCharacteristicBase* characteristic) {
    std::lock_guard<std::mutex> lock(mtx);
    live.erase(characteristic);
}

bool CLiveCharacteristics::PostRaise(CCharacteristicBase* characteristic) {
    PostedRaise post{characteristic, 0};
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Retire marks it before it takes this lock to remove it: a post
        // either sees the mark or registers before the removal.
        if (characteristic->IsRetired()) return false;
        auto it = live.try_emplace(characteristic, nextRegistration).first;
        if (it->second == nextRegistration) ++nextRegistration;
        post.registration = it->second;
    }
    return HAPPlatformRunLoopScheduleCallback(RunPostedRaise, &post, sizeof post) == kHAPError_None;
}

void CLiveCharacteristics::RunPostedRaise(void* context, size_t size) {
    if (!context || size != sizeof(PostedRaise)) return;
    PostedRaise post;
    std::memcpy(&post, context, sizeof post);
    CLiveCharacteristics* self = Instance();
    std::lock_guard<std::mutex> lock(self->mtx);
    auto it = self->live.find(post.characteristic);
    // Gone, or a newer characteristic at the same address: dropped silently.
    if (it == self->live.end() || it->second != post.registration) return;
    post.characteristic->RaiseHAPNotification();
}

}  // namespace zk::homekit
