#pragma once
// Accessory instance IDs and serial numbers of bridged accessories, derived
// from the controller UUID of their control (and the mood ID of a light mood).
#include <cstdint>
#include <string>

namespace zk::utils {

class HkHelper {
public:
    // Aids no bridged accessory may carry: 0 is no valid aid, 1 is the
    // bridge's own. The accessory list skips accessories whose derived aid is
    // one of them (or already taken).
    static constexpr uint64_t kInvalidAid = 0;
    static constexpr uint64_t kBridgeAid = 1;
    static bool IsReservedAid(uint64_t aid) { return aid == kInvalidAid || aid == kBridgeAid; }

    // The uuid read as "%08x-%04x-%04x-..." (groups A, B, C; a group that
    // cannot be read counts as 0, and so does every group after it), then
    // A * 2^32 + B * 2^16 + C + moodId, modulo 2^64. With mood 0 this is the
    // number that the first sixteen hex digits write. Derived aids can be 0, 1
    // or collide (uuids that share their first sixteen digits, mood offsets):
    // these are results, not errors here.
    static uint64_t AidFromUuid(const std::string& uuid, int16_t moodId);
    // The uuid for mood 0, else the uuid, "/" and the mood ID in decimal.
    static std::string SerialForMood(const std::string& uuid, int16_t moodId);
};

}  // namespace zk::utils
