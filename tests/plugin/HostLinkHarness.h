#pragma once
// A host link on a fresh socket with short waits, a gmock plugin behind it
// and the fake host in front of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plugin/Communicator.h"
#include "support/MockPlugin.h"
#include "support/TestRoot.h"
#include "tools/fakehost/FakeHost.h"

namespace hk::test {

// Socket files are named like a controller UUID, as the host names them.
inline constexpr const char* kControllerUuid = "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9";

using zk::plugin::CCommunicator;
using zk::tools::CFakeHost;
using ms = std::chrono::milliseconds;

inline CCommunicator::xSettings_t ShortSettings() {
    CCommunicator::xSettings_t s;
    s.hostWaitMs = 2000;
    s.sendStallMs = 300;
    return s;
}

class HostLinkTest : public ::testing::Test {
protected:
    HostLinkTest() { ON_CALL(plugin, GetVersionString()).WillByDefault(::testing::Return("1.0.0")); }

    void TearDown() override {
        EXPECT_THAT(host.Violations(), ::testing::IsEmpty());
        host.Close();
        link.reset();
    }

    // Starts the link for `p` (the mock by default) on `path`.
    void StartLink(CCommunicator::xSettings_t settings = ShortSettings(), zk::plugin::IPlugin* p = nullptr) {
        link = std::make_unique<CCommunicator>(p ? p : &plugin);
        link->SetSettings(settings);
        link->StartReceiving(path, false);
    }

    // Connects the fake host and takes the greeting. Right after a host
    // has gone, a connection can land in the old listening socket, which the
    // link closes before it listens anew; the host then simply tries again.
    void ConnectHost(CFakeHost& h) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (h.Connect(path) && h.WaitForLog("Quenbox has connected!")) return;
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "the link accepted no host";
    }
    void ConnectHost() { ConnectHost(host); }

    void StartAndConnect(CCommunicator::xSettings_t settings = ShortSettings(),
                         zk::plugin::IPlugin* p = nullptr) {
        StartLink(settings, p);
        ConnectHost();
    }

    // The texts of the frames that arrive before the answer to a keepalive.
    std::vector<std::string> FramesUntilFence(CFakeHost& h) {
        auto frames = h.Fence();
        EXPECT_TRUE(frames.has_value()) << "no keepalive answer";
        std::vector<std::string> texts;
        if (frames)
            for (const auto& f : *frames) texts.push_back((f.type == 1 ? "log " : "") + f.text);
        return texts;
    }
    std::vector<std::string> FramesUntilFence() { return FramesUntilFence(host); }

    TempDir dir;
    std::string path = dir / kControllerUuid;
    ::testing::NiceMock<MockPlugin> plugin;
    PureOnlyPlugin purePlugin;  // for the cases that test the interface's defaults
    std::unique_ptr<CCommunicator> link;
    CFakeHost host;
};

// A header for `length` bytes, optionally with the magic in the wrong order.
inline std::string RawHeader(uint32_t length, bool bigEndianMagic = false) {
    std::string h(12, '\0');
    h[0] = static_cast<char>(bigEndianMagic ? 0xFE : 0xED);
    h[1] = static_cast<char>(bigEndianMagic ? 0xED : 0xFE);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return h;
}

}  // namespace hk::test
