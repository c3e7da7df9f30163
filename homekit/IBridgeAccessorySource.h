#pragma once
// Where the HomeKit application takes the bridge and the accessories it
// serves from (the accessory factory answers). Installed with
// CHomeKitApp::SetBridgeAccessorySource.
//
// Contract:
// - Every operation may be called on any thread: "HomeKitLoop" while the run
//   loop starts and serves, the host link thread for the setup payload, the
//   caller of StartAccessoryServer. None may wait for the run loop or call
//   back into the application's Start, Stop, StartAccessoryServer or
//   StopAccessoryServer.
// - The records handed out (the bridge's HAP record, the visible array and the
//   records it points to) stay valid and unchanged until the accessory server
//   has been stopped (StopAccessoryServer) or the run loop thread has ended;
//   the factory changes its list only between a stop and the next start.
// - The source outlives its installation: uninstall it (null) before it goes.
#include <cstddef>

struct HAPAccessory;
struct HAPSession;

namespace zk::homekit {

class CAccessoryBase;

class IBridgeAccessorySource {
public:
    virtual ~IBridgeAccessorySource() = default;
    // Starts every visible accessory; called before each server start.
    virtual void StartAccessories() = 0;
    // The bridge (aid 1, category bridges, with its product data), its HAP
    // record prepared; null while none exists.
    virtual CAccessoryBase* GetQbBridgeAccessory() = 0;
    // The visible accessories' HAP records: at most 149, null-terminated.
    virtual const HAPAccessory* const* GetVisibleAccessoryData() = 0;
    // How many records GetVisibleAccessoryData() holds (sizes the server's
    // storage).
    virtual size_t GetNumVisibleAccessories() = 0;
    // The session has ended: every characteristic forgets what it sent to it.
    // Called on "HomeKitLoop".
    virtual void RemoveDataForSession(HAPSession* /*session*/) {}
};

}  // namespace zk::homekit
