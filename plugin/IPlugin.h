#pragma once
#include <picojson.h>

#include <string>
#include <vector>

#include "plugin/PluginTypes.h"

namespace zk::plugin {

class ICommunicator;

// What the host link calls on the plugin object. Everything but
// SetCommunicator runs on the host link thread, one call at a time.
class IPlugin {
public:
    virtual ~IPlugin() = default;
    virtual void SetCommunicator(ICommunicator* communicator) = 0;
    virtual void HandleReceiveInit(std::string data) = 0;
    virtual std::string GetVersionString() = 0;
    virtual void Exit() = 0;
    virtual void BeginDiscovery() = 0;
    virtual void SetDigitalOut(std::string /*id*/, bool /*value*/) {}
    virtual void SetAnalogOut(std::string /*id*/, double /*value*/) {}
    virtual void SetTextOut(std::string /*id*/, std::string /*value*/) {}
    virtual void SubscribeToInputs(std::vector<std::string> /*ids*/) {}
    virtual void ExecuteSystemStatusAction(unsigned int /*actionId*/) {}
    virtual void QuenboxSpsIsRestarting() {}
    virtual xWebserviceAnswer_t HandleWebserviceRequest(xWebserviceRequest_t& /*request*/) {
        return xWebserviceAnswer_t{};
    }
    virtual void HandleCommand(std::string /*cmd*/, picojson::value& /*msg*/) {}
};

}  // namespace zk::plugin
