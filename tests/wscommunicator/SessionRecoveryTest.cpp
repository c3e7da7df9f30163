// How the session gets out of a controller that will not let it get ready,
// against the fake controller: the wait after a refused connection, a
// message that never ends, and the deadlines of the steps before "ready".
// ctest sets HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S=5 for this binary; the login
// deadline is shortened through the session's timings.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WireEncoding.h"
#include "support/WsFakeControllerGlue.h"
#include "support/WsModelHarness.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

using namespace hk::test;
using namespace std::chrono_literals;
namespace ws = zk::wscommunicator;
using Clock = std::chrono::steady_clock;

namespace {
constexpr size_t kCap = 64 * 1024;
// A state of a "Switch" in the sample structure.
constexpr const char* kSwitchState = "1a2b0004-0013-0104-00ff00ff00000013";

std::chrono::milliseconds Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// CPU time of the whole test process (every thread, the fake's included).
Clock::duration ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<Clock::duration>(tv(u.ru_utime) + tv(u.ru_stime));
}

// Passes the lines on to `inner` and shows each error line to `onError`
// first, on the thread that writes it: a test acts there, amid the step that
// logs it.
class CHookedLogger : public ws::IRemoteLogger {
public:
    explicit CHookedLogger(CCapturingLogger& to) : inner(to) {}
    void w(std::string tag, std::string text) override { inner.w(std::move(tag), std::move(text)); }
    void e(std::string tag, std::string text) override {
        if (onError) onError(text);
        inner.e(std::move(tag), std::move(text));
    }
    std::function<void(const std::string&)> onError;  // set before the logger is in use

private:
    CCapturingLogger& inner;
};
}  // namespace

class WsSessionRecoveryTest : public WsFakeControllerTest {
protected:
    void SetUp() override {
        WsFakeControllerTest::SetUp();
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
        sample = zk::plugin::ReadFileToString(SampleStructurePath());
        ASSERT_FALSE(sample.empty());
    }
    void TearDown() override {
        if (session) session->RemoveListener(&listener);
        session.reset();
        WsFakeControllerTest::TearDown();
    }

    ws::CQbWebsocketCommunicator* MakeSession(
        const ws::xCommunicatorTimings_t& timings = FastSessionTimings()) {
        if (session) session->RemoveListener(&listener);
        session.reset();
        log.Clear();
        session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok", fake.Port());
        session->SetTimings(timings);
        session->GetTransport()->SetAssemblyCap(kCap);
        session->AddListener(&listener);
        return session.get();
    }
    void Serve(const std::string& structure) {
        fake.SetStructure(structure);
        ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
    }
    // The sample with a member that takes it past the cap.
    std::string OverTheCap() const {
        std::string big = sample;
        big.insert(big.rfind('}'), ",\"padding\":\"" + std::string(kCap, 'x') + "\"");
        return big;
    }
    bool WaitReady(std::chrono::milliseconds timeout = 20000ms) {
        return WaitUntil([&] { return session->IsReady() && log.Count("state 8->9") > 0; }, timeout);
    }
    std::vector<Clock::time_point> LoginTimes() {
        std::vector<Clock::time_point> out;
        for (auto& c : fake.Commands())
            if (c.text.rfind("authwithtoken/", 0) == 0) out.push_back(c.at);
        return out;
    }
    size_t ErrorsWith(const std::string& part) {
        size_t n = 0;
        for (auto& e : logger.Errors()) n += e.find(part) != std::string::npos;
        return n;
    }
    std::string State() { return ws::CQbWebsocketCommunicator::TranslateState(session->GetState()); }

    std::string sample;
    CHookedLogger hooked{logger};  // outlives the session (TearDown ends it)
    std::unique_ptr<ws::CQbWebsocketCommunicator> session;
    CEventLog log;
    CRecordingCommunicatorListener listener{log};
};

// ---- the wait after a refusal ----

// A structure over the cap: each refusal makes the next connection wait twice
// as long as the last, starting at 1 s; once a file loads, the next refusal
// waits 1 s again.
TEST_F(WsSessionRecoveryTest, RefusedStructureWaitsDoublingFromOneSecondAndALoadResetsIt) {
    const std::string big = OverTheCap();
    Serve(big);
    ws::CQbWebsocketCommunicator* s = MakeSession();
    s->Start();
    const std::string refused = "bytes refused: longer than the cap of " + std::to_string(kCap) +
                                " bytes; closing the connection; HKPLUGIN_STRUCTURE_MAX raises the cap";
    ASSERT_TRUE(WaitUntil([&] { return ErrorsWith(refused) >= 3; }, 30000ms))
        << ::testing::PrintToString(logger.Errors());
    // The fourth connection comes after a wait of 4 s and finds a file that fits.
    Serve(sample);
    ASSERT_TRUE(WaitReady(30000ms)) << State();
    auto logins = LoginTimes();
    ASSERT_EQ(logins.size(), 4u);
    const std::chrono::milliseconds waits[] = {1000ms, 2000ms, 4000ms};
    for (size_t i = 0; i < 3; ++i) {
        auto gap = Ms(logins[i + 1] - logins[i]);
        EXPECT_GE(gap, waits[i]) << "login " << i + 2;
        EXPECT_LT(gap, waits[i] + 2500ms) << "login " << i + 2;
    }
    EXPECT_EQ(ErrorsWith(refused), 3u);

    // Loaded: a refusal now waits 1 s again, not 8 s.
    Serve(big);
    ASSERT_TRUE(fake.PushDrop());  // a plain drop reconnects at once
    ASSERT_TRUE(WaitUntil([&] { return LoginTimes().size() >= 6; }, 20000ms)) << State();
    logins = LoginTimes();
    EXPECT_GE(ErrorsWith(refused), 4u);
    EXPECT_GE(Ms(logins[5] - logins[4]), 1000ms);
    EXPECT_LT(Ms(logins[5] - logins[4]), 3500ms);
    EXPECT_FALSE(s->IsStopped());
}

// The wait stops growing at its most (5 minutes in production).
TEST_F(WsSessionRecoveryTest, RefusalWaitStopsGrowingAtItsMost) {
    Serve("{\"lastModified\":\"cut");
    auto timings = FastSessionTimings();
    timings.refusalWaitFirst = 50ms;
    timings.refusalWaitMost = 200ms;
    MakeSession(timings)->Start();
    ASSERT_TRUE(WaitUntil([&] { return LoginTimes().size() >= 8; }, 30000ms)) << State();
    auto logins = LoginTimes();
    const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms, 200ms, 200ms, 200ms, 200ms};
    for (size_t i = 0; i < 7; ++i) EXPECT_GE(Ms(logins[i + 1] - logins[i]), waits[i]) << "login " << i + 2;
    // Doubling on, the last would wait 3.2 s.
    EXPECT_LT(Ms(logins[7] - logins[6]), 1500ms);
}

// A long wait holds off the next connection, yet a restart by the owner, new
// login data and a stop act at once.
TEST_F(WsSessionRecoveryTest, RestartNewLoginAndStopEndALongWaitAtOnce) {
    Serve("{\"lastModified\":\"cut");
    auto timings = FastSessionTimings();
    timings.refusalWaitFirst = 600s;
    ws::CQbWebsocketCommunicator* s = MakeSession(timings);
    s->Start();
    const std::string refused = "HandleStructureFile - structure file of ";
    auto waiting = [&](size_t refusals) {
        return WaitUntil([&] { return ErrorsWith(refused) >= refusals && s->IsNotConnected(); });
    };
    ASSERT_TRUE(waiting(1)) << State();
    EXPECT_FALSE(WaitUntil([&] { return LoginTimes().size() > 1; }, 1500ms)) << "no wait after the refusal";

    auto start = Clock::now();
    s->Restart();
    EXPECT_TRUE(WaitUntil([&] { return LoginTimes().size() == 2; }, 5000ms));
    EXPECT_LT(Ms(Clock::now() - start), 5000ms);

    ASSERT_TRUE(waiting(2)) << State();
    const size_t from = fake.CommandCount();
    s->UpdateAuthInfo("admin", "tok-2");
    EXPECT_TRUE(fake.WaitForCommand("authwithtoken/tok-2/admin", 5000ms, nullptr, from));

    ASSERT_TRUE(waiting(3)) << State();
    EXPECT_FALSE(s->IsStopped());
    start = Clock::now();
    s->RemoveListener(&listener);
    session.reset();
    EXPECT_LT(Ms(Clock::now() - start), 3000ms);
}

// A restart by the owner while a refused file is being turned away: the
// refusal belongs to the attempt that the restart ends, so the restart's
// connection is neither closed nor held in the wait.
TEST_F(WsSessionRecoveryTest, RestartAmidARefusalKeepsItsNewConnection) {
    Serve("{\"lastModified\":\"cut");
    auto timings = FastSessionTimings();
    timings.refusalWaitFirst = 600s;
    ws::CQbWebsocketCommunicator* s = MakeSession(timings);
    std::thread owner;
    std::atomic<bool> restarted{false};
    hooked.onError = [&](const std::string& line) {
        if (line.find("HandleStructureFile - structure file of ") == std::string::npos || owner.joinable())
            return;
        // The refusal's line comes between its look at the attempt and the
        // close: the restart runs as far as it can meanwhile.
        fake.SetStructure(sample);
        owner = std::thread([&] {
            s->Restart();
            restarted.store(true);
        });
        WaitUntil([&] { return restarted.load(); }, 2000ms);
    };
    ws::CLog::Instance()->SetRemoteLogger(&hooked);
    s->Start();
    EXPECT_TRUE(WaitReady()) << State();
    EXPECT_TRUE(WaitUntil([&] { return restarted.load(); }));
    if (owner.joinable()) owner.join();
    EXPECT_EQ(fake.Handshakes(), 2);
    EXPECT_EQ(ErrorsWith("HandleStructureFile - structure file of "), 1u);
    ws::CLog::Instance()->SetRemoteLogger(&logger);
}

// ---- a message that never ends ----

// A message whose frame announces 2^62 bytes, and one of frames that never
// end it: the connection is closed at the cap with the line, and the session
// then costs next to nothing while it waits and connects again.
TEST_F(WsSessionRecoveryTest, EndlessMessageIsClosedAtTheCap) {
    const struct {
        const char* name;
        bool announced;
        bool measureCpu;
    } rows[] = {{"announced", true, true}, {"counted", false, false}};
    const std::string chunk(16 * 1024, 'x');
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Serve(sample);
        ws::CQbWebsocketCommunicator* s = MakeSession();
        s->Start();
        ASSERT_TRUE(WaitReady()) << State();
        logger.Clear();
        const int handshakes = fake.Handshakes();

        ASSERT_TRUE(fake.SendHeaderOnly(1, 0xFFFFFFFFu));
        if (row.announced) {
            ASSERT_TRUE(fake.SendRawBytes(zk::tools::EncodeFrameHead(2, true, uint64_t(1) << 62)));
        }
        const auto start = Clock::now();
        size_t sent = 0;
        std::optional<Clock::time_point> pastCap, closed;
        while (Clock::now() - start < 10s) {
            const std::string piece =
                row.announced ? chunk : zk::tools::EncodeFrame(sent ? 0 : 2, false, chunk);
            if (!fake.SendRawBytes(piece)) {
                closed = Clock::now();
                break;
            }
            sent += chunk.size();
            if (!pastCap && sent > kCap) pastCap = Clock::now();
        }
        ASSERT_TRUE(closed) << sent << " bytes sent and still read";
        EXPECT_LT(Ms(*closed - pastCap.value_or(*closed)), 2000ms) << sent << " bytes sent";
        EXPECT_TRUE(fake.WaitForDisconnect(2000ms));
        // The line may be written just after the close reaches the peer.
        EXPECT_TRUE(WaitUntil([&] { return !logger.Errors().empty(); }));
        auto errors = logger.Errors();
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find("Callback - message of "), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(" bytes refused: longer than the cap of " + std::to_string(kCap) +
                                 " bytes; closing the connection; HKPLUGIN_STRUCTURE_MAX raises the cap"),
                  std::string::npos)
            << errors[0];

        if (row.measureCpu) {
            // Over the next 10 s the session waits, connects again and loads the
            // sample; it must not burn a core meanwhile.
            const auto cpuBefore = ProcessCpu();
            const auto window = Clock::now();
            EXPECT_TRUE(WaitUntil([&] { return fake.Handshakes() > handshakes && s->IsReady(); }, 10000ms))
                << State();
            std::this_thread::sleep_until(window + 10s);  // the measuring window
            const double share = std::chrono::duration<double>(ProcessCpu() - cpuBefore).count() /
                                 std::chrono::duration<double>(Clock::now() - window).count();
            EXPECT_LT(share, 0.05) << "CPU share of a core over 10 s";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return fake.Handshakes() > handshakes && s->IsReady(); }, 10000ms))
                << State();
        }
    }
}

// ---- deadlines before "ready" ----

class WsSessionDeadlineTest : public WsSessionRecoveryTest {
protected:
    void SetUp() override {
        WsSessionRecoveryTest::SetUp();
        // The setting as a controller's environment gives it (ctest's here).
        ASSERT_EQ(ws::ConfiguredLoadTimeout(), 5000ms) << "run through ctest";
        ASSERT_EQ(ws::ConfiguredLoginTimeout(), 15000ms);
        ASSERT_EQ(FastSessionTimings().loadTimeout, 5000ms);
    }
    static ws::xCommunicatorTimings_t Timings() {
        auto t = FastSessionTimings();
        t.loginTimeout = 2000ms;
        return t;
    }
};

// A step whose answer never comes (a login answer of the wrong kinds is
// none): the line names the step and its time, a new connection follows the
// refusal wait, and once the controller answers the session gets ready.
TEST_F(WsSessionDeadlineTest, UnansweredStepsEndAtTheirDeadlines) {
    const struct {
        const char* command;
        const char* line;
    } rows[] = {
        {"authwithtoken/",
         "HandleStepDeadline - authenticating: the login answer did not arrive within 2 s "
         "(HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S); closing the connection"},
        {"jdev/cfg/api",
         "HandleStepDeadline - authenticated: the version answer did not arrive within 2 s "
         "(HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S); closing the connection"},
        {"jdev/sps/enablebinstatusupdate",
         "HandleStepDeadline - waitingforstates: the first values did not arrive within 5 s "
         "(HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S); closing the connection"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        Serve(sample);
        fake.SetUnanswered(row.command, true);
        ws::CQbWebsocketCommunicator* s = MakeSession(Timings());
        logger.Clear();
        const size_t from = fake.CommandCount();
        const int handshakes = fake.Handshakes();
        s->Start();
        zk::tools::xReceivedCommand asked;
        ASSERT_TRUE(fake.WaitForCommand(row.command, 10000ms, &asked, from)) << State();
        if (std::string(row.command) == "authwithtoken/") {
            // Answers that name no command the session knows.
            ASSERT_TRUE(fake.SendMessage(0, R"({"ZQ":{"control":7,"value":"ok","code":"200"}})", 1));
            ASSERT_TRUE(fake.SendMessage(0, R"({"ZQ":"jdev/sys/authwithtoken","code":"200"})", 1));
            ASSERT_TRUE(fake.SendMessage(0, std::string(30000, '[') + std::string(30000, ']'), 2));
        }
        ASSERT_TRUE(WaitUntil([&] { return logger.Contains(row.line); }, 20000ms))
            << State() << " " << ::testing::PrintToString(logger.Errors());
        fake.SetUnanswered(row.command, false);
        EXPECT_TRUE(WaitUntil([&] { return fake.Handshakes() > handshakes + 1; }, 20000ms));
        EXPECT_LT(Ms(Clock::now() - asked.at), 20000ms);
        EXPECT_FALSE(s->IsUnauthorized());
        EXPECT_TRUE(WaitReady()) << State();
        EXPECT_EQ(ErrorsWith("HandleStepDeadline"), 1u);
    }
    // Ready has no deadline: the session stays on its connection past both.
    const int handshakes = fake.Handshakes();
    EXPECT_FALSE(WaitUntil([&] { return fake.Handshakes() > handshakes; }, 6000ms));
    EXPECT_TRUE(session->IsReady());
}

// A structure trickled a byte every half second is a structure that does not
// arrive: the load deadline ends it, bytes still coming or not.
TEST_F(WsSessionDeadlineTest, TrickledStructureEndsAtTheLoadDeadline) {
    Serve(sample);
    fake.SetUnanswered("data/ZekAPP3.json", true);
    // Its answer would be a frame amid the fragments of the structure.
    fake.SetUnanswered("keepalive", true);
    ws::CQbWebsocketCommunicator* s = MakeSession(Timings());
    const int handshakes = fake.Handshakes();
    s->Start();
    zk::tools::xReceivedCommand asked;
    ASSERT_TRUE(fake.WaitForCommand("data/ZekAPP3.json", 10000ms, &asked)) << State();
    ASSERT_TRUE(fake.SendHeaderOnly(1, uint32_t(sample.size())));
    const std::string line =
        "HandleStepDeadline - loadingstructure: the structure file did not arrive within 5 s "
        "(HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S); closing the connection";
    for (size_t i = 0; i < sample.size() && !logger.Contains(line) && Clock::now() - asked.at < 15s; ++i) {
        if (fake.Connections() != asked.connection ||
            !fake.SendRawFrame(sample.substr(i, 1), i ? 0 : 1, false))
            break;
        std::this_thread::sleep_for(500ms);  // the trickle's pace
    }
    ASSERT_TRUE(logger.Contains(line)) << State() << " " << ::testing::PrintToString(logger.Errors());
    // The next connection loads, but one state never gets a value: once the
    // first values came, waiting for the rest has no deadline.
    fake.WithholdValue(kSwitchState);
    fake.SetUnanswered("data/ZekAPP3.json", false);
    EXPECT_TRUE(WaitUntil([&] { return fake.Handshakes() > handshakes + 1; }, 10000ms));
    EXPECT_LT(Ms(Clock::now() - asked.at), 10000ms);
    ASSERT_TRUE(WaitUntil([&] { return s->IsWaitingForStates() && s->PendingStates() == 1; })) << State();
    const int connected = fake.Handshakes();
    EXPECT_FALSE(WaitUntil([&] { return fake.Handshakes() > connected; }, 6000ms));
    EXPECT_TRUE(s->IsWaitingForStates()) << State();
    ASSERT_TRUE(fake.PushValue(kSwitchState, 1));
    EXPECT_TRUE(WaitReady()) << State();
    EXPECT_EQ(ErrorsWith("HandleStepDeadline"), 1u);
}
