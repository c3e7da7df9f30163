#pragma once
// GoogleTest glue for the controller client against the fake controller.
// Header-only: every test binary links the support objects, but only the
// controller-client tests link the client and the fake.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeController.h"
#include "support/WaitUntil.h"
#include "wscommunicator/QbWebsocket.h"
#include "wscommunicator/QbWebsocketCommunicator.h"
#include "wscommunicator/WsLog.h"

namespace hk::test {

using namespace std::chrono_literals;

// Session timings short enough for tests, with room for a loaded sanitizer run.
inline zk::wscommunicator::xCommunicatorTimings_t FastSessionTimings() {
    zk::wscommunicator::xCommunicatorTimings_t t;
    t.pollInterval = 10ms;
    t.pollBudget = 200;  // 2 s
    t.retryPause = 20ms;
    t.finishWait = 5ms;
    t.cycle = 2ms;
    t.transportStopPause = 20ms;
    return t;
}

// Records the client's log lines instead of printing them.
class CCapturingLogger : public zk::wscommunicator::IRemoteLogger {
public:
    struct xLine {
        bool error;
        std::string tag;
        std::string text;
    };
    void w(std::string tag, std::string text) override { Add(false, std::move(tag), std::move(text)); }
    void e(std::string tag, std::string text) override { Add(true, std::move(tag), std::move(text)); }
    std::vector<xLine> Lines() {
        std::lock_guard<std::mutex> lock(mtx);
        return lines;
    }
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (l.error) out.push_back(l.text);
        return out;
    }
    bool Contains(const std::string& part) {
        for (auto& l : Lines())
            if (l.text.find(part) != std::string::npos || l.tag.find(part) != std::string::npos) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mtx);
        lines.clear();
    }

private:
    void Add(bool error, std::string tag, std::string text) {
        std::lock_guard<std::mutex> lock(mtx);
        lines.push_back({error, std::move(tag), std::move(text)});
    }
    std::mutex mtx;
    std::vector<xLine> lines;
};

inline std::string SampleStructurePath() { return std::string(HK_FIXTURES_DIR) + "/structure-sample.json"; }
inline std::string SampleValuesPath() {
    return std::string(HK_FIXTURES_DIR) + "/structure-sample.values.json";
}

// Starts the fake on an ephemeral port serving the sample structure, routes
// the client's log into `logger`, and in teardown stops every transport made
// by MakeTransport and waits (bounded) until its service thread let go.
class WsFakeControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.LoadStructureFile(SampleStructurePath()));
        ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
        ASSERT_TRUE(fake.Start(0));
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(&logger);
    }

    void TearDown() override {
        for (auto& t : transports) {
            t->Stop(false);
            EXPECT_TRUE(WaitUntil([&] { return t->IsFinished(); }, 10000ms)) << "transport did not finish";
            if (!t->IsFinished()) t.release();  // never free an object a thread still uses
        }
        transports.clear();
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(nullptr);
        fake.Stop();
    }

    zk::qbwebsocket::CQbWebsocket* MakeTransport(std::chrono::milliseconds stopPause = 20ms) {
        transports.push_back(std::make_unique<zk::qbwebsocket::CQbWebsocket>(fake.Port()));
        transports.back()->SetStopPause(stopPause);
        return transports.back().get();
    }

    // Starts `t` and waits until it is ready.
    bool Connect(zk::qbwebsocket::CQbWebsocket* t) {
        t->Start();
        return WaitUntil([&] { return t->IsReady(); });
    }

    // Stops `t` and waits until it may start again.
    static bool StopAndWait(zk::qbwebsocket::CQbWebsocket* t) {
        t->Stop(false);
        return WaitUntil([&] { return t->IsFinished(); }, 10000ms);
    }

    zk::tools::CFakeController fake;
    CCapturingLogger logger;
    std::vector<std::unique_ptr<zk::qbwebsocket::CQbWebsocket>> transports;
};

}  // namespace hk::test
