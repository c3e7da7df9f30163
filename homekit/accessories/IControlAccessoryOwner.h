#pragma once
// How the run loop reaches a control accessory again after a post: the owner
// of the control accessories (the accessory factory) runs a callable on the
// accessory with a given aid while it keeps that accessory alive, i.e. while
// it holds the mutex under which it deletes accessories. Nothing may keep a
// pointer to the accessory beyond the call.
//
// Until an owner is installed there is none, and posted state changes are
// dropped.
//
// The accessory factory is the owner in the plugin. What it keeps to:
// - WithControlAccessory holds the mutex under which accessories are
//   deleted for the whole call (the lookup, the state's resolution and
//   processState happen inside it); processState asks the factory for
//   nothing, and the HAP layer's raise never reads, so nothing re-enters.
// - It installs itself before the first post can arrive and uninstalls when
//   it stops, never while holding its own mutex.
// - Binding (ControlAccessoryBase.h, rules 3 and 7): it holds
//   g_mtxStructure from its control lookup to SetControl, counts a secured
//   control as a change, and skips accessories whose aid
//   zk::utils::HkHelper::IsReservedAid or already taken (AidLedger.h). Stored aids and the
//   visibility lists are read with zk::utils::ParseDecimalUInt64.
// Tests install hk::test::ControlAccessoryDirectory
// (tests/support/ControlAccessoryDirectory.h) instead.
#include <cstdint>
#include <functional>

namespace zk::homekit {

class CControlAccessoryBase;

class IControlAccessoryOwner {
public:
    virtual ~IControlAccessoryOwner() = default;
    // Runs `fn` on the first control accessory whose GetAid() is `aid`, with
    // the owner's mutex held for the whole call; false (and `fn` not called)
    // when there is none. `fn` asks the owner for nothing.
    virtual bool WithControlAccessory(uint64_t aid,
                                      const std::function<void(CControlAccessoryBase&)>& fn) = 0;
};

// Installs the owner (null: none). Waits for a call through the previous
// owner that is running, so never install or uninstall while holding the
// owner's own mutex. The owner must stay alive while it is installed.
void SetControlAccessoryOwner(IControlAccessoryOwner* owner);
// Through the installed owner; false without one.
bool WithControlAccessory(uint64_t aid, const std::function<void(CControlAccessoryBase&)>& fn);

}  // namespace zk::homekit
