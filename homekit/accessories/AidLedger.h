#pragma once
// Which accessory gets which aid when a list of accessories is built.
//
// Home keys rooms, scenes and automations on the aid, so an aid never moves
// from one accessory to another while the accessory holding it still exists:
// - An aid held by an accessory of the previous list (the stored one) stays
//   with that holder as long as the new build offers the holder again (same
//   aid, same serial number); any other accessory asking for it is refused.
// - Among newcomers that ask for the same aid, the first asker gets it.
// - Reserved aids (0 and the bridge's 1) are never given out.
//
// Use: AddHolder for every accessory of the previous list, then AddCandidate
// for every accessory the build offers, then Take for each of them in list
// order. Without holders Take is a plain duplicate check. Lookups are hashed,
// so a build is linear in the number of accessories.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zk::homekit {

class CAidLedger {
public:
    void Reserve(size_t accessories);
    // An accessory of the previous list; the first holder of an aid counts.
    void AddHolder(uint64_t aid, const std::string& serial);
    // An accessory that the build offers; a holder offered again keeps its aid.
    void AddCandidate(uint64_t aid, const std::string& serial);
    // Whether the accessory gets `aid` (which is then taken).
    bool Take(uint64_t aid, const std::string& serial);

private:
    struct xHolder {
        std::string serial;
        bool offered = false;
    };
    std::unordered_map<uint64_t, xHolder> holders;
    std::unordered_set<uint64_t> taken;
};

}  // namespace zk::homekit
