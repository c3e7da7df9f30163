#pragma once
#include <cstdint>
#include <string>

#include "plugin/IPlugin.h"

namespace zk::plugin {

// What the process entry needs of the plugin object besides IPlugin.
class IPluginRuntime {
public:
    virtual ~IPluginRuntime() = default;
    virtual IPlugin& GetPlugin() = 0;
    virtual void LogBoot() = 0;
    virtual int32_t MainLoop(std::string pluginId) = 0;  // 0 or -80
    virtual void SetPluginOnlineStatus(bool online) = 0;
    virtual void StopPlugin() = 0;
};

// The process's plugin object; defined in exactly one linked source.
IPluginRuntime& PluginRuntimeInstance();

}  // namespace zk::plugin
