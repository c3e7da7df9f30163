#pragma once
// Told by the HomeKit application when the bridge's pairing state or its
// activity (run loop active and accessory server running) changes. Calls
// arrive on the thread that caused the change: "HomeKitLoop" for the server's
// callbacks, the caller of Start() for the first "inactive".
namespace zk::homekit {

class IHomeKitAppListener {
public:
    virtual ~IHomeKitAppListener() = default;
    virtual void OnPairingStateChanged(bool paired) = 0;
    virtual void OnHomeKitActiveChanged(bool active) = 0;
};

}  // namespace zk::homekit
