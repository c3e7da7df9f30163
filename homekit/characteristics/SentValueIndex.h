#pragma once
// Per HomeKit controller, the characteristics that hold a value last sent to
// it, so that a session's end visits only those instead of every
// characteristic of every accessory (hidden ones and ones never read among
// them). A characteristic enters when it first stores a value for a
// controller, leaves when it is retired, and a session's end takes the whole
// set of its controller.
//
// Locks: the index's mutex is held while the holders forget the session (so
// none of them can be retired meanwhile) and is taken after, never while, a
// characteristic's last-sent mutex is held.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

struct HAPSession;

namespace zk::homekit {

class CCharacteristicBase;

class CSentValueIndex {
public:
    // Created once and never destroyed: the run loop may end sessions while
    // the process ends.
    static CSentValueIndex* Instance();

    // The characteristic has stored a value for that controller.
    void Add(int32_t controller, CCharacteristicBase* characteristic);
    // The characteristic is going: no session's end may reach it any more.
    void Remove(CCharacteristicBase* characteristic);
    // Every characteristic holding a value for the session's controller
    // forgets it (RemoveDataForSession). Run loop thread.
    void RemoveDataForSession(HAPSession* session);
    // How many characteristics hold a value for that controller.
    size_t NumHolders(int32_t controller);

private:
    CSentValueIndex() = default;

    std::mutex mtx;
    std::unordered_map<int32_t, std::unordered_set<CCharacteristicBase*>> holders;
};

}  // namespace zk::homekit
