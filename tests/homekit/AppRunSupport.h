#pragma once
// What the tests of the running application share: a recording listener, a
// fixture with the setup data and a bridge source in place, the port lines of
// the log and a TCP probe. The fixture resets the application's settings,
// setup data, held token and storage, so a binary also passes when it runs
// whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IHomeKitAppListener.h"
#include "homekit/MFiTokenHandler.h"
#include "support/ModelTestDoubles.h"
#include "support/TestBridgeSource.h"
#include "support/TestRoot.h"
#include "utils/FSHandler.h"

namespace hk::test {

class RecordingAppListener : public zk::homekit::IHomeKitAppListener {
public:
    void OnPairingStateChanged(bool paired) override { Record(paired ? "paired" : "unpaired"); }
    void OnHomeKitActiveChanged(bool active) override { Record(active ? "active" : "inactive"); }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mtx);
        return events;
    }
    // The application's state when each event was told.
    std::vector<zk::homekit::EHomeKitAppState> States() {
        std::lock_guard<std::mutex> lock(mtx);
        return states;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mtx);
        events.clear();
        states.clear();
    }
    // Waits until `event` has been heard (counting from the last Clear).
    bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [&] {
            for (const std::string& e : events) {
                if (e == event) return true;
            }
            return false;
        });
    }

private:
    void Record(const char* event) {
        zk::homekit::EHomeKitAppState state = zk::homekit::CHomeKitApp::Instance()->GetCurrentAppState();
        std::lock_guard<std::mutex> lock(mtx);
        events.push_back(event);
        states.push_back(state);
        cv.notify_all();
    }
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<zk::homekit::EHomeKitAppState> states;
};

// The ports of every "Accessory server listening on port N" line.
inline std::vector<uint16_t> PortLines(const std::string& log) {
    static const std::string marker = "Accessory server listening on port ";
    std::vector<uint16_t> ports;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        ports.push_back(static_cast<uint16_t>(std::stoul(log.substr(at + marker.size()))));
    }
    return ports;
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
inline bool CanConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Runs `fn` on the application's run loop after everything handed to it so
// far, and waits for it; false when the loop refused it or did not run it in
// time (the loop's own state, such as the session table, is read there).
inline bool RunOnHkLoop(const std::function<void()>& fn,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto job = std::make_shared<Job>();
    job->fn = fn;
    auto* held = new std::shared_ptr<Job>(job);
    auto run = [](void* context, size_t) {
        std::unique_ptr<std::shared_ptr<Job>> mine(*static_cast<std::shared_ptr<Job>**>(context));
        (*mine)->fn();
        (*mine)->done.set_value();
    };
    if (HAPPlatformRunLoopScheduleCallback(run, &held, sizeof held) != kHAPError_None) {
        delete held;
        return false;
    }
    return job->done.get_future().wait_for(timeout) == std::future_status::ready;
}

// The application with everything it waits for: setup ID "7OSX", a token and
// its UUID, a bridge source with three bridged switches, a listener, and
// short start and stop polls. TearDown stops it and waits for its thread.
class AppRun : public ::testing::Test {
protected:
    static constexpr uint32_t kThreadEndMs = 60000;

    void SetUp() override {
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
        app = zk::homekit::CHomeKitApp::Instance();
        // The application and the token handler live as long as the process:
        // each test starts from what a fresh process has.
        app->SetSettings(zk::homekit::CHomeKitApp::xAppSettings_t{});
        HomeKitAppTestAccess::ForgetSetupData();
        zk::homekit::CMFiTokenHandler::Instance()->UpdateInternalToken(nullptr, 0);
        ASSERT_TRUE(zk::utils::FSHandler::SetPluginId("0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9"));
        // No pairing, provisioning or page of an earlier test.
        std::error_code ec;
        std::filesystem::remove_all(zk::utils::FSHandler::GetStoragePath(), ec);
        source = std::make_unique<TestBridgeSource>(3);
        app->SetHomeKitAppListener(&listener);
        ClearLogFile();
    }
    void TearDown() override {
        app->Stop();
        EXPECT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs)) << "HomeKitLoop did not end";
        app->SetHomeKitAppListener(nullptr);
        source.reset();
    }
    void ProvideSetupData(bool withToken = true) {
        ASSERT_TRUE(app->StoreSetupId("7OSX", 4));
        const uint8_t uuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        ASSERT_TRUE(app->StoreMFiTokenUuid(uuid, sizeof uuid));
        if (withToken) {
            const std::string token(96, 'k');
            ASSERT_TRUE(
                zk::homekit::CMFiTokenHandler::Instance()->UpdateInternalToken(token.data(), token.size()));
        }
    }
    // Starts and waits until the server runs.
    void StartAndAwaitActive() {
        app->Start();
        ASSERT_TRUE(listener.WaitFor("active")) << ReadLogFile();
    }

    zk::homekit::CHomeKitApp* app = nullptr;  // created by SetUp
    RecordingAppListener listener;
    std::unique_ptr<TestBridgeSource> source;
};

}  // namespace hk::test
