#pragma once
// What the plugin object and its webservices need of the accessory factory,
// besides what the HomeKit application takes from it (the bridge source and
// the lookups). Installed on the plugin with SetAccessoryFactory; the
// process installs the real factory.
//
// Every operation may be called on any thread; none may call back into the
// plugin's pass or wait for the run loop.
#include <picojson.h>

#include <cstddef>
#include <string>

#include "homekit/IAccessoryLookup.h"
#include "homekit/IBridgeAccessorySource.h"
#include "wscommunicator/Control.h"

namespace zk::wscommunicator {
class CQbWebsocketCommunicator;
}

namespace zk::homekit {

class IAccessoryListener;

class IPluginAccessoryFactory : public IBridgeAccessorySource, public IAccessoryLookup {
public:
    // Creates the bridge, loads or builds the accessory list over the session
    // and binds it; the listener hears of later rebuilds.
    virtual bool Start(zk::wscommunicator::CQbWebsocketCommunicator* session,
                       IAccessoryListener* listener) = 0;
    // Unbinds and deletes every accessory and the bridge.
    virtual void Stop() = 0;
    // Whether a control of this type becomes an accessory.
    virtual bool IsControlTypeSupported(zk::wscommunicator::ControlType type) = 0;
    // Every control accessory, visible or not.
    virtual size_t GetNumAvailableAccessories() = 0;
    // The stored record of every accessory ("accessoriesList").
    virtual void GetJSONAccessoryList(picojson::array& list) = 0;
    // Visibility items of the "accessoriesUpdate" webservice; false when they
    // cannot be evaluated or a change could not be saved (`message` says
    // why). A change is saved before this returns.
    virtual bool HandleVisibiltyJSON(const picojson::array& items, bool& changed, std::string& message) = 0;
    // The bridge's stored record; false while there is no bridge.
    virtual bool GetBridgeJson(picojson::object& record) = 0;
};

}  // namespace zk::homekit
