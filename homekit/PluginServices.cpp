#include <atomic>

#include "homekit/IPluginServices.h"

namespace zk::homekit {

namespace {
// Part of no plugin: no host link to identify through, no stored unit.
class CNoPluginServices : public IPluginServices {
public:
    void IdentifyQuenbox(bool) override {}
    bool DoesQbUseFahrenheit() override { return false; }
};

CNoPluginServices* Defaults() {
    static CNoPluginServices* defaults = new CNoPluginServices();
    return defaults;
}

std::atomic<IPluginServices*> g_installed{nullptr};
}  // namespace

IPluginServices* GetPluginServices() {
    IPluginServices* installed = g_installed.load();
    return installed ? installed : Defaults();
}

void SetPluginServices(IPluginServices* services) { g_installed.store(services); }

}  // namespace zk::homekit
