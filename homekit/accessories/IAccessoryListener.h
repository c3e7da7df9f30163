#pragma once
// What the accessory factory tells its owner (the plugin) around every change
// of the accessory list or of the accessories' visibility.
//
// Contract:
// - Both calls come from the factory's worker thread, or from the thread that
//   calls CAccessoryFactory::Start, never with a factory lock held except the
//   rebuild lock, which nothing the listener calls may take.
// - When OnAccessoriesUnavailable() returns, no HAP callback can reach the
//   current accessories any more: the accessory server is stopped and idle
//   (when it does not get idle, the HomeKit application is stopped before
//   returning). The factory deletes them right after.
// - OnAccessoriesReady(): the new list is in place. The listener starts the
//   accessories (CAccessoryFactory::StartAccessories) and the server, which
//   takes its records from GetVisibleAccessoryData(); they stay valid until
//   the next OnAccessoriesUnavailable() has returned.
// - The calls strictly alternate, starting with OnAccessoriesUnavailable().
namespace zk::homekit {

class IAccessoryListener {
public:
    virtual ~IAccessoryListener() = default;
    // The accessory list is about to be replaced.
    virtual void OnAccessoriesUnavailable() = 0;
    // The new list is in place.
    virtual void OnAccessoriesReady() = 0;
};

}  // namespace zk::homekit
