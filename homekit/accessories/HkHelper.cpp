#include "homekit/accessories/HkHelper.h"

#include <cstdio>

namespace zk::utils {

uint64_t HkHelper::AidFromUuid(const std::string& uuid, int16_t moodId) {
    // sscanf stops at the first group it cannot read; the groups after it
    // keep their 0. The eight bytes after C do not enter the aid.
    unsigned int a = 0, b = 0, c = 0;
    std::sscanf(uuid.c_str(), "%8x-%4x-%4x", &a, &b, &c);
    uint64_t aid =
        (static_cast<uint64_t>(a) << 32) + (static_cast<uint64_t>(b & 0xFFFFu) << 16) + (c & 0xFFFFu);
    // The mood ID as a signed number, the sum modulo 2^64.
    return aid + static_cast<uint64_t>(static_cast<int64_t>(moodId));
}

std::string HkHelper::SerialForMood(const std::string& uuid, int16_t moodId) {
    if (moodId == 0) return uuid;
    return uuid + "/" + std::to_string(moodId);
}

}  // namespace zk::utils
