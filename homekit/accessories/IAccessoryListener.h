#pragma once
// Told by the accessory factory before and after its accessory list changes
// (a rebuild or a change of visibility). Calls arrive on the factory's worker
// threads, without the factory's mutex held.
namespace zk::homekit {

class IAccessoryListener {
public:
    virtual ~IAccessoryListener() = default;
    // The list is about to be replaced: the accessory server must stop.
    virtual void OnAccessoriesUnavailable() = 0;
    // The new list is in place: the accessory server may start again.
    virtual void OnAccessoriesReady() = 0;
};

}  // namespace zk::homekit
