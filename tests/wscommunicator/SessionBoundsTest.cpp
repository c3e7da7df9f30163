// The session under bursts and bad structure files, against the fake
// controller: the receive queue's bound, the message cap, files that do not
// parse, and waiting messages handled without the cycle time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WireEncoding.h"
#include "support/WsFakeControllerGlue.h"
#include "support/WsModelHarness.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

using namespace hk::test;
using namespace std::chrono_literals;
namespace ws = zk::wscommunicator;

namespace {
// Holds the session thread in its first change report until released (or
// for at most a minute, so that a failing test still ends).
class CBlockingListener : public ws::IStateListener {
public:
    void OnStateReady(ws::CState*) override {}
    void OnStateChanged(ws::CState*) override {
        std::unique_lock<std::mutex> lock(mtx);
        if (blocked++ > 0) return;
        cv.wait_for(lock, 60s, [this] { return released; });
    }
    void OnStateObsolete(std::string) override {}
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            released = true;
        }
        cv.notify_all();
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    int blocked = 0;
    bool released = false;
};

class CChangeCounter : public ws::IStateListener {
public:
    void OnStateReady(ws::CState*) override {}
    void OnStateChanged(ws::CState*) override { ++changes; }
    void OnStateObsolete(std::string) override {}
    std::atomic<int> changes{0};
};

// The numeric states of the sample's values file that `session` has.
std::vector<std::string> NumericStates(ws::CQbWebsocketCommunicator* session) {
    picojson::value v;
    std::vector<std::string> out;
    if (!zk::utils::ParseJson(zk::plugin::ReadFileToString(SampleValuesPath()), v) ||
        !v.is<picojson::object>())
        return out;
    for (const auto& [uuid, value] : v.get<picojson::object>())
        if (value.is<double>() && session->GetState(uuid)) out.push_back(uuid);
    return out;
}
}  // namespace

class WsSessionBoundsTest : public WsFakeControllerTest {
protected:
    void SetUp() override {
        WsFakeControllerTest::SetUp();
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
    }
    void TearDown() override {
        if (session) session->RemoveListener(&listener);
        session.reset();
        WsFakeControllerTest::TearDown();
    }

    ws::CQbWebsocketCommunicator* MakeSession() {
        session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok", fake.Port());
        session->SetTimings(FastSessionTimings());
        session->AddListener(&listener);
        return session.get();
    }
    bool WaitReady(size_t readies = 1) {
        return WaitUntil([&] { return session->IsReady() && log.Count("state 8->9") >= readies; }, 20000ms);
    }
    // Index of the first login sent after command `from`, or -1.
    int LoginAfter(size_t from) {
        auto cmds = fake.Commands();
        for (size_t i = from; i < cmds.size(); ++i)
            if (cmds[i].text.rfind("authwithtoken/", 0) == 0) return int(i);
        return -1;
    }
    // The error lines that contain `part`.
    std::vector<std::string> ErrorsWith(const std::string& part) {
        std::vector<std::string> out;
        for (auto& e : logger.Errors())
            if (e.find(part) != std::string::npos) out.push_back(e);
        return out;
    }

    std::unique_ptr<ws::CQbWebsocketCommunicator> session;
    CEventLog log;
    CRecordingCommunicatorListener listener{log};
};

// A burst that the session cannot keep up with: the queue reaches its
// bound, the connection is closed with one line, and the reconnect brings
// the controller's states, not the burst's.
TEST_F(WsSessionBoundsTest, FloodPastTheBoundClosesReconnectsAndStatesMatchTheController) {
    ws::CQbWebsocketCommunicator* s = MakeSession();
    constexpr size_t kBound = 256 * 1024;
    s->GetTransport()->SetReceiveQueueCap(kBound);
    s->Start();
    ASSERT_TRUE(WaitReady());
    const std::vector<std::string> numeric = NumericStates(s);
    ASSERT_GE(numeric.size(), 10u);

    CBlockingListener gate;
    ws::CState* held = s->GetState(numeric[0]);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(held->AddListener(&gate));
    // The controller's values change meanwhile; the burst says otherwise.
    std::vector<std::pair<std::string, double>> burst;
    for (size_t i = 0; i < numeric.size(); ++i) {
        ASSERT_TRUE(fake.SetValue(numeric[i], 1000.0 + double(i)));
        burst.emplace_back(numeric[i], -1.0 - double(i));
    }
    while (burst.size() < 1000) burst.emplace_back("00000000-0000-0000-00000000000000ff", 0.0);
    const std::string table = zk::tools::EncodeValueTable(burst);
    const int connection = fake.Connections();
    const size_t commandsBefore = fake.CommandCount();

    size_t sent = 0;
    while (sent < 10000 && fake.SendMessageOnConnection(connection, 2, table, 2)) ++sent;
    ASSERT_TRUE(WaitUntil([&] { return !ErrorsWith("receive queue full").empty(); }));
    EXPECT_LT(sent, 10000u);
    gate.Release();

    ASSERT_TRUE(WaitUntil([&] { return LoginAfter(commandsBefore) >= 0; }));
    ASSERT_TRUE(WaitReady(2));
    auto lines = ErrorsWith("receive queue full");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bound of " + std::to_string(kBound) + " bytes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("closing the connection"), std::string::npos) << lines[0];
    EXPECT_LE(s->GetTransport()->GetReceiveQueueBytes(), kBound);
    for (size_t i = 0; i < numeric.size(); ++i)
        EXPECT_TRUE(WaitUntil([&] {
            return s->GetState(numeric[i])->GetDoubleValue() == 1000.0 + double(i);
        })) << numeric[i]
            << " holds " << s->GetState(numeric[i])->GetDoubleValue();
    held->RemoveListener(&gate);
}

// Messages that wait are handled one per pass without the cycle time: with
// a cycle of a second, twenty waiting messages would take twenty seconds.
TEST_F(WsSessionBoundsTest, WaitingMessagesDoNotWaitForTheCycle) {
    ws::CQbWebsocketCommunicator* s = MakeSession();
    auto timings = FastSessionTimings();
    timings.cycle = 1000ms;
    s->SetTimings(timings);
    s->Start();
    ASSERT_TRUE(WaitReady());
    const std::vector<std::string> numeric = NumericStates(s);
    ASSERT_FALSE(numeric.empty());
    CChangeCounter counter;
    ws::CState* state = s->GetState(numeric[0]);
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->AddListener(&counter));
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(fake.PushValue(numeric[0], 5000.0 + i));
    EXPECT_TRUE(WaitUntil([&] { return counter.changes.load() == 10; }, 5000ms))
        << counter.changes.load() << " changes; queue " << s->GetTransport()->GetReceiveQueueSize()
        << ", state " << ws::CQbWebsocketCommunicator::TranslateState(s->GetState()) << ", value "
        << state->GetDoubleValue() << ", errors " << ::testing::PrintToString(logger.Errors());
    state->RemoveListener(&counter);
}

// A structure longer than the message cap: one line with its size and the
// cap, a new login after the refusal wait, and once the controller's file
// fits again the session loads it.
TEST_F(WsSessionBoundsTest, StructureOverTheCapIsRefusedAndRetried) {
    const std::string sample = zk::plugin::ReadFileToString(SampleStructurePath());
    ASSERT_FALSE(sample.empty());
    constexpr size_t kCap = 64 * 1024;
    std::string big = sample;
    big.insert(big.rfind('}'), ",\"padding\":\"" + std::string(kCap, 'x') + "\"");
    fake.SetStructure(big);
    ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
    ws::CQbWebsocketCommunicator* s = MakeSession();
    s->GetTransport()->SetAssemblyCap(kCap);
    s->Start();

    // Closed at its first piece: the frame announces more than the cap.
    const std::string line = "Callback - message of at least " + std::to_string(big.size()) +
                             " bytes refused: longer than the cap of " + std::to_string(kCap) +
                             " bytes; closing the connection";
    ASSERT_TRUE(WaitUntil([&] { return logger.Contains(line); })) << line;
    const size_t afterLine = fake.CommandCount();
    ASSERT_TRUE(WaitUntil([&] { return LoginAfter(afterLine) >= 0; }));
    EXPECT_FALSE(s->IsReady());

    fake.SetStructure(sample);
    ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
    ASSERT_TRUE(WaitReady());
    std::vector<ws::CControl*> controls;
    s->GetControls(controls);
    EXPECT_EQ(controls.size(), 12u);
}

// Files that do not parse: one line with the size and where the parser
// stopped, and a new login; what the last good file made stays.
TEST_F(WsSessionBoundsTest, StructureThatDoesNotParseGivesTheLineAndANewLogin) {
    const std::string sample = zk::plugin::ReadFileToString(SampleStructurePath());
    ws::CQbWebsocketCommunicator* s = MakeSession();
    s->Start();
    ASSERT_TRUE(WaitReady());
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } rows[] = {
        {"not JSON", std::string("\xff\xfe{\"controls\":"), "syntax error at byte 0"},
        {"deep", std::string(5000000, '['), "nested too deeply at byte 101"},
        {"cut", sample.substr(0, sample.size() / 2), "syntax error at byte "},
        {"no object", "[\"lastModified\"]", "not a JSON object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // From a settled session: a drop during a connection attempt would
        // make the session give up.
        fake.SetStructure(sample);
        ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
        ASSERT_TRUE(WaitUntil([&] { return s->IsReady(); }, 20000ms));
        logger.Clear();
        fake.SetStructure(row.text);
        const size_t from = fake.CommandCount();
        ASSERT_TRUE(fake.PushDrop());
        const std::string line = "HandleStructureFile - structure file of " +
                                 std::to_string(row.text.size()) + " bytes refused: " + row.why;
        ASSERT_TRUE(WaitUntil([&] { return logger.Contains(line); }))
            << line << "\n"
            << ::testing::PrintToString(logger.Errors()) << " state "
            << ws::CQbWebsocketCommunicator::TranslateState(s->GetState()) << " commands "
            << fake.CommandCount();
        const int login = LoginAfter(from);
        ASSERT_GE(login, 0);
        EXPECT_TRUE(WaitUntil([&] { return LoginAfter(size_t(login) + 1) >= 0; }))
            << "no login after the line";
        EXPECT_NE(ErrorsWith("closing the connection").size(), 0u);
        std::vector<ws::CControl*> controls;
        s->GetControls(controls);
        EXPECT_EQ(controls.size(), 12u);
    }
    fake.SetStructure(sample);
    ASSERT_TRUE(fake.LoadValuesFile(SampleValuesPath()));
    EXPECT_TRUE(WaitUntil([&] { return s->IsReady(); }, 20000ms));
    EXPECT_FALSE(s->IsStopped());
}
