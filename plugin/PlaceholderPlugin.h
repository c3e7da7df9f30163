#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "plugin/ICommunicator.h"
#include "plugin/IPlugin.h"
#include "plugin/IPluginRuntime.h"

namespace zk::plugin {

// Stands in for the HomeKit plugin object until it exists: waits for the
// host's init data, reports itself online, and runs until it is stopped.
class CPlaceholderPlugin : public IPlugin, public IPluginRuntime {
public:
    static constexpr int32_t kFailed = -80;

    // Created on first use and never destroyed: the host link and the signal
    // clean-up may still call it while the process ends.
    static CPlaceholderPlugin* Instance();

    // IPluginRuntime
    IPlugin& GetPlugin() override { return *this; }
    void LogBoot() override;
    int32_t MainLoop(std::string pluginId) override;
    void SetPluginOnlineStatus(bool online) override;
    void StopPlugin() override;

    // IPlugin
    void SetCommunicator(ICommunicator* communicator) override;
    void HandleReceiveInit(std::string data) override;
    std::string GetVersionString() override;
    void Exit() override;
    void BeginDiscovery() override;

    // The wait for the init data: at most this many steps of this length.
    uint32_t initWaitSteps = 4001;
    uint32_t initWaitStepMs = 50;

private:
    xWebserviceAnswer_t WsCrash(xWebserviceRequest_t& request);

    std::atomic<ICommunicator*> communicator{nullptr};
    std::atomic<bool> running{true};
    // Set by the host link thread, which runs before MainLoop starts, so an
    // early init is never lost; MainLoop never clears it.
    std::atomic<bool> initReceived{false};
    std::mutex waitMutex;
    std::condition_variable waitCv;
};

}  // namespace zk::plugin
