#pragma once
// What the accessory model asks of the plugin object: the identify frames of
// the bridge and the controller's temperature unit. Reached through one
// process-wide accessor; until the plugin installs itself, identify does
// nothing and the unit is Celsius.
namespace zk::homekit {

class IPluginServices {
public:
    virtual ~IPluginServices() = default;
    // Queues "identifyStart" (true) or "identifyStop" (false) to the host.
    virtual void IdentifyQuenbox(bool start) = 0;
    virtual bool DoesQbUseFahrenheit() = 0;
};

// Never null: the installed services, else the defaults above.
IPluginServices* GetPluginServices();
// Installs the plugin's services; null restores the defaults. The object must
// stay alive while it is installed.
void SetPluginServices(IPluginServices* services);

}  // namespace zk::homekit
