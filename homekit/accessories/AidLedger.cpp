/*
 * Decides who gets an aid from two hash tables: holders keeps the previous list's claims, taken
 * records what this build has granted.
 */
#include "homekit/accessories/AidLedger.h"

#include "homekit/accessories/HkHelper.h"

namespace zk::homekit {

void CAidLedger::Reserve(size_t accessories) {
    holders.reserve(accessories);
    taken.reserve(accessories);
}

void CAidLedger::AddHolder(uint64_t aid, const std::string& serial) {
    holders.emplace(aid, xHolder{serial, false});
}

void CAidLedger::AddCandidate(uint64_t aid, const std::string& serial) {
    auto it = holders.find(aid);
    if (it != holders.end() && it->second.serial == serial) it->second.offered = true;
}

bool CAidLedger::Take(uint64_t aid, const std::string& serial) {
    if (zk::utils::HkHelper::IsReservedAid(aid) || taken.count(aid)) return false;
    auto it = holders.find(aid);
    // If serial A held aid 7 and is offered again, B asking for 7 is refused; without A's offer, B
    // gets it.
    if (it != holders.end() && it->second.offered && it->second.serial != serial) return false;
    taken.insert(aid);
    return true;
}

}  // namespace zk::homekit
