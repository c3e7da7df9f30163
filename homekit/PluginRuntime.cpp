// The process's plugin object behind the process entry's seam: forwards to
// the HomeKit plugin.
#include "homekit/FactoryAccess.h"
#include "homekit/HomeKitPlugin.h"
#include "plugin/IPluginRuntime.h"

namespace zk::plugin {

namespace {
// Holds no state: each override passes its call to the CHomeKitPlugin singleton.
class CHomeKitPluginRuntime : public IPluginRuntime {
public:
    // Hands the plugin its accessory factory during construction, so the factory is set before any
    // call can arrive through this object.
    CHomeKitPluginRuntime() {
        zk::homekit::CHomeKitPlugin::Instance()->SetAccessoryFactory(zk::homekit::CFactoryAccess::Instance());
    }
    IPlugin& GetPlugin() override { return *zk::homekit::CHomeKitPlugin::Instance(); }
    void LogBoot() override { zk::homekit::CHomeKitPlugin::Instance()->LogBoot(); }
    int32_t MainLoop(std::string pluginId) override {
        return zk::homekit::CHomeKitPlugin::Instance()->MainLoop(pluginId);
    }
    // Called only by the process's clean-up.
    void SetPluginOnlineStatus(bool online) override {
        if (online) {
            zk::homekit::CHomeKitPlugin::Instance()->SetPluginOnlineStatus(true);
        } else {
            // Going offline is not the reverse of going online here: false takes this separate
            // path and is never passed to SetPluginOnlineStatus.
            zk::homekit::CHomeKitPlugin::Instance()->GoOfflineForGood();
        }
    }
    void StopPlugin() override { zk::homekit::CHomeKitPlugin::Instance()->StopPlugin(); }
};
}  // namespace

IPluginRuntime& PluginRuntimeInstance() {
    // Created on the first call and never deleted, so the reference stays valid while other
    // statics are destroyed at exit.
    static CHomeKitPluginRuntime* runtime = new CHomeKitPluginRuntime();
    return *runtime;
}

}  // namespace zk::plugin
