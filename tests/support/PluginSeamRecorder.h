#pragma once
// Records what the accessory model asks of the plugin (IPluginServices): the
// bridge's identify start and stop, with time and thread. Installed for its
// lifetime (header-only; the accessory model is all it needs).
// SetFahrenheit(true) answers DoesQbUseFahrenheit with true.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "homekit/IPluginServices.h"
#include "support/WaitUntil.h"

namespace hk::test {

class PluginSeamRecorder : public zk::homekit::IPluginServices {
public:
    struct Call {
        bool start;  // "identifyStart"; false: "identifyStop"
        std::chrono::steady_clock::time_point at;
        std::thread::id thread;
    };

    PluginSeamRecorder() { zk::homekit::SetPluginServices(this); }
    ~PluginSeamRecorder() override { zk::homekit::SetPluginServices(nullptr); }
    PluginSeamRecorder(const PluginSeamRecorder&) = delete;
    PluginSeamRecorder& operator=(const PluginSeamRecorder&) = delete;

    void IdentifyQuenbox(bool start) override {
        std::lock_guard<std::mutex> lock(mtx);
        calls.push_back({start, std::chrono::steady_clock::now(), std::this_thread::get_id()});
    }
    bool DoesQbUseFahrenheit() override { return fahrenheit.load(); }
    void SetFahrenheit(bool value) { fahrenheit.store(value); }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mtx);
        return calls;
    }
    // Polls until `n` calls are recorded or `limit` passes.
    bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return WaitUntil([&] { return Calls().size() >= n; }, limit);
    }

private:
    std::mutex mtx;
    std::vector<Call> calls;
    std::atomic<bool> fahrenheit{false};
};

}  // namespace hk::test
