// The controller session end to end against the fake controller.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/WsFakeControllerGlue.h"
#include "support/WsModelHarness.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

using namespace hk::test;
using namespace std::chrono_literals;
namespace ws = zk::wscommunicator;

namespace {
// Drops only equal neighbours, so {2, 2, 1, 2} becomes {2, 1, 2}: a state that comes back later
// stays in the path. The tests can then compare the whole route of a session even if a listener is
// told the same state twice in a row.
std::vector<int> WithoutRepeats(const std::vector<int>& v) {
    std::vector<int> out;
    for (int x : v)
        if (out.empty() || out.back() != x) out.push_back(x);
    return out;
}

// Calls Restart whenever "modifications" reports, as the plugin does.
class CRestartingListener : public ws::IStateListener {
public:
    explicit CRestartingListener(ws::CQbWebsocketCommunicator* s) : session(s) {}
    void OnStateReady(ws::CState*) override { Restart(); }
    void OnStateChanged(ws::CState*) override { Restart(); }
    void OnStateObsolete(std::string) override {}
    // Atomic because the count rises on the test thread as well as on a session thread while the
    // test body polls it.
    std::atomic<int> restarts{0};
    std::atomic<bool> onOtherThread{false};
    // The thread that constructs the listener counts as the test thread, so it has to be built in
    // the test body.
    std::thread::id testThread = std::this_thread::get_id();

private:
    void Restart() {
        if (std::this_thread::get_id() != testThread) onOtherThread = true;
        // Counted before the restart runs: a test that sees the new number knows only that the
        // callback has begun and must still wait for the handshake.
        ++restarts;
        session->Restart();
    }
    ws::CQbWebsocketCommunicator* session;
};
}  // namespace

// Sessions live in `sessions` and extra listeners in `kept`, both owned by the fixture, so an
// ASSERT that leaves a test early still gets the ordered shutdown in TearDown. The pointers that
// MakeSession and StartReady return are borrowed and end with `sessions.clear()`.
class WsSessionTest : public WsFakeControllerTest {
protected:
    void SetUp() override {
        WsFakeControllerTest::SetUp();
        // The second of the last keepalive is shared by all sessions of the process. Left over
        // from an earlier test, it could hold back the first keepalive here, above all in the test
        // that runs its own clock from 1000.
        ws::CQbWebsocketCommunicator::ResetKeepaliveSecond();
        fake.SetCredentials("admin", "tok-123");
    }
    void TearDown() override {
        // This also runs for sessions that never got the fixture's listener, since MakeSession
        // does not add it. The null check covers a session whose ownership a test has moved out.
        for (auto& s : sessions)
            if (s) s->RemoveListener(&listener);
        // Sessions stop their threads before the listeners they may still call go.
        sessions.clear();
        kept.clear();
        WsFakeControllerTest::TearDown();
    }

    // Returns a session that is neither started nor listened to, so that a test can still replace
    // timings, clock or listeners before Start. The default login is the pair SetUp gives the
    // fake.
    ws::CQbWebsocketCommunicator* MakeSession(const std::string& user = "admin",
                                              const std::string& token = "tok-123") {
        sessions.push_back(std::make_unique<ws::CQbWebsocketCommunicator>(user, token, fake.Port()));
        ws::CQbWebsocketCommunicator* s = sessions.back().get();
        s->SetTimings(FastSessionTimings());
        return s;
    }

    // A listener that outlives the test body, so a failed assertion cannot leave
    // a running session calling into a destroyed one.
    template <class T, class... Args>
    T& Keep(Args&&... args) {
        auto p = std::make_shared<T>(std::forward<Args>(args)...);
        // Stored as shared_ptr<void>, which still destroys the object as the T it was made as, so
        // one vector can hold listeners and logs of different types.
        kept.push_back(p);
        return *p;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // timeout the test therefore goes on with a session that is not ready.
    ws::CQbWebsocketCommunicator* StartReady() {
        ws::CQbWebsocketCommunicator* s = MakeSession();
        s->AddListener(&listener);
        s->Start();
        // The state is stored before the listeners hear of it.
        EXPECT_TRUE(WaitUntil([&] { return s->IsReady() && log.Count("state 8->9") > 0; }, 10000ms))
            << s->TranslateState(s->GetState());
        return s;
    }

    // Commands the fake received, keepalives left out.
    std::vector<std::string> CommandsWithoutKeepalive() {
        // Keepalives go out by the clock and can fall between any two commands; without them the
        // commands of an attempt have fixed positions.
        std::vector<std::string> out;
        for (auto& c : fake.Commands())
            if (c.text != "keepalive") out.push_back(c.text);
        return out;
    }

    // Must stay declared before `listener`, which is built with a reference to it.
    CEventLog log;
    CRecordingCommunicatorListener listener{log};
    std::vector<std::unique_ptr<ws::CQbWebsocketCommunicator>> sessions;
    std::vector<std::shared_ptr<void>> kept;
};

TEST_F(WsSessionTest, HappyPathReachesReady) {
    ws::CQbWebsocketCommunicator* s = StartReady();
    // The route skips 1, which a refused connection passes through, and 4, which a refused login
    // ends in.
    EXPECT_EQ(WithoutRepeats(listener.States()), (std::vector<int>{2, 3, 5, 6, 7, 8, 9}));
    auto cmds = CommandsWithoutKeepalive();
    // At least four, since the indexes below need them; further commands may already have
    // followed.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "authwithtoken/tok-123/admin");
    EXPECT_EQ(cmds[1], "jdev/cfg/api");
    EXPECT_EQ(cmds[2], "data/ZekAPP3.json");
    EXPECT_EQ(cmds[3], "jdev/sps/enablebinstatusupdate");
    EXPECT_EQ(s->GetQbVersion(), "12.1.5.17");
    EXPECT_EQ(s->GetQuenboxSerial(), "504F94A0B1C2");
    EXPECT_EQ(s->GetQuenboxName(), "Quenbox Home");
    EXPECT_EQ(s->GetProjectName(), "Sample house");
    EXPECT_EQ(s->GetCurrency(), "EUR");
    EXPECT_EQ(s->GetTempUnit(), 0);
    EXPECT_EQ(s->GetLastModified(), "2026-12-01 10:00:00");

    std::vector<ws::CRoom*> rooms;
    std::vector<ws::CCategory*> cats;
    std::vector<ws::CControl*> controls;
    s->GetRooms(rooms);
    s->GetCategories(cats);
    s->GetControls(controls);
    EXPECT_EQ(rooms.size(), 3u);
    EXPECT_EQ(cats.size(), 2u);
    EXPECT_EQ(controls.size(), 12u);  // 13 in the file without "IRoomController", plus the message center
    ASSERT_NE(s->GetSystemStatusControl(), nullptr);

    ws::CControl* blind = nullptr;
    ws::CControl* light = nullptr;
    for (auto* c : controls) {
        if (c->Type() == "Jalousie") blind = c;
        if (c->Type() == "LightControllerV2") light = c;
    }
    ASSERT_TRUE(blind && light);
    EXPECT_EQ(blind->Kind(), ws::ControlType::Jalousie);
    EXPECT_DOUBLE_EQ(blind->GetStateByName("position")->GetDoubleValue(), 0.25);
    EXPECT_EQ(blind->GetStateByName("infoText")->GetTextValue(), "ok");
    EXPECT_EQ(light->GetStateByName("activeMoods")->GetTextValue(), "[1]");
    // Global states do not count for "ready": their table entries may follow.
    EXPECT_TRUE(WaitUntil([&] { return s->GetGlobalState("modifications")->GetTextValue() == "initial"; }));
    EXPECT_EQ(log.Count("all states ready"), 1u);
    EXPECT_TRUE(fake.WaitForCommand("keepalive", 5000ms));

    blind->SendCommand("up", false);
    EXPECT_TRUE(fake.WaitForCommand("jdev/sps/io/" + blind->Uuid() + "/up", 5000ms));

    fake.SetEntries(R"([{"id":1}])");
    // The receiver lives on the stack, so the test waits for the answer before the body can end.
    CRecordingReceiver receiver(log);
    s->SendMessage("jdev/sps/io/" + blind->Uuid() + "/getEntries", &receiver);
    // The command is sent as "jdev/..." but the answer is logged as "dev/...", without the leading
    // j.
    EXPECT_TRUE(
        WaitUntil([&] { return log.Count("answer dev/sps/io/" + blind->Uuid() + "/getEntries") == 1; }));
    EXPECT_EQ(s->PendingAnswerCount(), 0u);
    // The token went out in the login command, yet no log line may show it.
    EXPECT_FALSE(logger.Contains("tok-123"));
}

TEST_F(WsSessionTest, StructureInSmallFramesLoadsTheSame) {
    // The sample now arrives in pieces of 1500 bytes, so the session has to join them before it
    // can parse the file.
    fake.SetFrameSize(1500);
    ws::CQbWebsocketCommunicator* s = StartReady();
    std::vector<ws::CControl*> controls;
    s->GetControls(controls);
    EXPECT_EQ(controls.size(), 12u);
    EXPECT_EQ(s->GetQbVersion(), "12.1.5.17");
}

TEST_F(WsSessionTest, RefusedLoginEndsUnauthorizedAndStopped) {
    fake.SetRefuseLogin(true);
    ws::CQbWebsocketCommunicator* s = MakeSession();
    // Built with the session as well, unlike the fixture's own listener; the lines expected from
    // it below carry the word "stopped".
    auto& l = Keep<CRecordingCommunicatorListener>(log, s);
    s->AddListener(&l);
    s->Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Count("state 4->0 stopped") == 1; }));
    auto events = log.Events();
    int four = log.IndexOf("state 3->4");
    // Checked before the cast in the next line: an index of -1 would wrap there, give 2 as the
    // size needed, and could pass.
    ASSERT_GE(four, 0);
    ASSERT_GE(events.size(), size_t(four) + 3);
    EXPECT_EQ(events[four + 1], "unauthorized");
    EXPECT_EQ(events[four + 2], "state 4->0 stopped");
    EXPECT_TRUE(s->IsNotConnected());
    // Leaves time for a retry that must not come: a refused login is final, so the count stays at
    // one handshake.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.Handshakes(), 1);
    s->RemoveListener(&l);
}

TEST_F(WsSessionTest, UnavailableTwiceThenAccepted) {
    // Each refusal shows as 2 followed by 1, and the third attempt goes through. Refused
    // handshakes count too, hence 2 + 1 = 3 below.
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, 2);
    StartReady();
    EXPECT_EQ(WithoutRepeats(listener.States()), (std::vector<int>{2, 1, 2, 1, 2, 3, 5, 6, 7, 8, 9}));
    EXPECT_EQ(fake.Handshakes(), 3);
}

TEST_F(WsSessionTest, UnavailableForeverWithQueuedCommandsGivesUp) {
    // Here -1 means refusing without end, where the test above gives a number of refusals.
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, -1);
    ws::CQbWebsocketCommunicator* s = MakeSession();
    s->AddListener(&listener);
    std::atomic<bool> run{true};
    // No ASSERT may stand between here and the join: it would return with the thread still
    // joinable, and destroying such a thread ends the process.
    std::thread queuer([&] {
        while (run) {
            s->SendMessage("jdev/sps/io/x/on");
            std::this_thread::sleep_for(10ms);
        }
    });
    // Start makes its attempts on the calling thread and returns once the session has given up,
    // which is why the checks below need no wait. The queuer keeps adding commands during all of
    // it.
    s->Start();
    run = false;
    queuer.join();
    EXPECT_TRUE(s->IsNotConnected());
    EXPECT_TRUE(s->IsStopped());
    auto states = WithoutRepeats(listener.States());
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states[0], 2);
    EXPECT_EQ(states[1], 1);
    EXPECT_EQ(states.back(), 0);
    EXPECT_GT(fake.Handshakes(), 1);
}

TEST_F(WsSessionTest, OutOfServiceNoticeReconnectsAndReloads) {
    ws::CQbWebsocketCommunicator* s = StartReady();
    // Cleared so that the counts below cover the reconnect alone; "state 8->9" is already in the
    // log from StartReady.
    log.Clear();
    ASSERT_TRUE(fake.PushOutOfService());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("outofservice") == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("state 8->9") == 1; }, 10000ms));
    EXPECT_EQ(log.Count("structure changed same"), 1u);
    EXPECT_EQ(fake.Handshakes(), 2);
    EXPECT_TRUE(s->IsReady());
}

TEST_F(WsSessionTest, CloseFrameAndDropBothRestart) {
    ws::CQbWebsocketCommunicator* s = StartReady();
    for (int round = 0; round < 2; ++round) {
        log.Clear();
        // The search for the login starts at this index, otherwise the login of an earlier
        // connection would match at once.
        size_t before = fake.CommandCount();
        ASSERT_TRUE(round == 0 ? fake.PushClose() : fake.PushDrop());
        ASSERT_TRUE(fake.WaitForCommand("authwithtoken/", 10000ms, nullptr, before)) << round;
        ASSERT_TRUE(WaitUntil([&] { return log.Count("state 8->9") == 1; }, 10000ms)) << round;
        EXPECT_TRUE(s->IsReady());
        // The first connection plus one for each round: 2 after the close frame, 3 after the drop.
        EXPECT_EQ(fake.Handshakes(), round + 2);
    }
}

TEST_F(WsSessionTest, ModificationsRestartFromTestAndSessionThreads) {
    ws::CQbWebsocketCommunicator* s = StartReady();
    ws::CState* mods = s->GetGlobalState("modifications");
    ASSERT_NE(mods, nullptr);
    // Global states do not count for "ready"; the table may still be under way.
    ASSERT_TRUE(WaitUntil([&] { return mods->IsReady(); }));
    auto& restarter = Keep<CRestartingListener>(s);
    mods->AddListener(&restarter);  // ready already: restarts at once, on this thread
    EXPECT_EQ(restarter.restarts.load(), 1);
    ASSERT_TRUE(WaitUntil([&] { return s->IsReady(); }, 10000ms));
    EXPECT_EQ(fake.Handshakes(), 2);

    ASSERT_TRUE(fake.PushText(fake.GlobalStateUuid("modifications"), "changed"));
    ASSERT_TRUE(WaitUntil([&] { return restarter.restarts.load() == 2; }, 10000ms));
    ASSERT_TRUE(WaitUntil([&] { return fake.Handshakes() == 3 && s->IsReady(); }, 10000ms));
    // The pushed text is reported on a session thread, so this Restart was called from inside the
    // session's own callback.
    EXPECT_TRUE(restarter.onOtherThread.load());
    // The pointer was taken before two reloads, so the session has to keep the same state object
    // as long as the file still lists it.
    mods->RemoveListener(&restarter);
}

// A restart from another thread (here through new login data, as the host
// link does) while the session thread is inside a structure load: the rest
// of that load does nothing, the states only move forward within each
// attempt, and the new connection gets the commands of one clean attempt.
TEST_F(WsSessionTest, RestartDuringAStructureLoad) {
    ws::CQbWebsocketCommunicator* s = StartReady();
    // The next file drops a state, so that the load reports it obsolete on
    // the session thread while it holds the structure.
    const std::string window = "1a2b0003-001c-0103-00ff00ff0000001c";
    const std::string dropped = "1a2b0004-0020-0104-00ff00ff00000020";
    picojson::value file;
    ASSERT_TRUE(zk::utils::ParseJson(zk::plugin::ReadFileToString(SampleStructurePath()), file));
    file.get("controls")
        .get<picojson::object>()[window]
        .get<picojson::object>()["states"]
        .get<picojson::object>()
        .erase("lockedReason");
    // The running session keeps what it has loaded; the changed file is only served at the next
    // load.
    fake.SetStructure(file.serialize());

    // Inside the load: another thread restarts, and the load goes on only
    // once that restart has ended the attempt (its state 0).
    class CRestartInsideTheLoad : public ws::IStateListener {
    public:
        CRestartInsideTheLoad(ws::CQbWebsocketCommunicator* session, CEventLog& events)
            : s(session), log(events) {}
        void OnStateReady(ws::CState*) override {}
        void OnStateChanged(ws::CState*) override {}
        void OnStateObsolete(std::string) override {
            // Taken before the thread starts, so a state 0 that comes very quickly is still seen
            // as a new one.
            size_t zeros = log.Count("state 7->0");
            // The login data is the same as before, and the call must restart the session all the
            // same.
            restarter = std::thread([this] { s->UpdateAuthInfo("admin", "tok-123"); });
            // Blocks the session thread in the middle of its load until the other thread has ended
            // the attempt. `reached` stays false if that takes longer than 10 s.
            reached = WaitUntil([&] { return log.Count("state 7->0") > zeros; }, 10000ms);
        }
        ws::CQbWebsocketCommunicator* s;
        CEventLog& log;
        // Joined in the test body. The callback may run only once, since assigning to a
        // std::thread that is still joinable ends the process.
        std::thread restarter;
        bool reached = false;
    } inside(s, log);
    ws::CState* doomed = s->GetState(dropped);
    ASSERT_NE(doomed, nullptr);
    doomed->AddListener(&inside);

    // A log of its own, so the watcher's record begins empty at the Restart below, while the
    // callback above counts in the fixture's log.
    auto& states = Keep<CEventLog>();
    auto& watcher = Keep<CRecordingCommunicatorListener>(states);
    s->AddListener(&watcher);
    s->Restart();  // the reload that the other thread interrupts
    // Kept in a variable instead of asserted, because the helper thread must be joined before any
    // ASSERT can return. The three handshakes are the first connection, the Restart above and the
    // restart inside the load.
    bool settled = WaitUntil(
        [&] { return fake.Handshakes() == 3 && s->IsReady() && states.Count("state 8->9") > 0; }, 10000ms);
    if (inside.restarter.joinable()) inside.restarter.join();
    s->RemoveListener(&watcher);
    ASSERT_TRUE(inside.reached) << "the restart inside the load did not end the attempt";
    std::string sequence;
    for (int x : watcher.States()) sequence += std::to_string(x) + " ";
    ASSERT_TRUE(settled) << s->TranslateState(s->GetState()) << "; states " << sequence;
    std::this_thread::sleep_for(100ms);  // anything late would show now

    // The first attempt breaks off at 7 and goes to 0. An 8 before that second 0 would mean that
    // the rest of the interrupted load had still taken effect.
    EXPECT_EQ(WithoutRepeats(watcher.States()), (std::vector<int>{0, 2, 3, 5, 6, 7, 0, 2, 3, 5, 6, 7, 8, 9}));
    std::vector<std::string> last;
    // Each command carries the number of its connection, so this picks those of the newest one;
    // leftovers of the interrupted attempt would show among them.
    for (auto& c : fake.Commands())
        if (c.connection == fake.Connections() && c.text != "keepalive") last.push_back(c.text);
    // Then only control commands (the message center asks for its entries).
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + 4),
              (std::vector<std::string>{"authwithtoken/tok-123/admin", "jdev/cfg/api", "data/ZekAPP3.json",
                                        "jdev/sps/enablebinstatusupdate"}));
    for (size_t i = 4; i < last.size(); ++i) EXPECT_EQ(last[i].rfind("jdev/sps/io/", 0), 0u) << last[i];
    EXPECT_EQ(s->GetState(dropped), nullptr);
}

TEST_F(WsSessionTest, DestructorDuringRetriesReturns) {
    ws::CQbWebsocketCommunicator* s = MakeSession();
    ws::xCommunicatorTimings_t slow = FastSessionTimings();
    slow.retryPause = 300ms;  // the stop lands in this pause
    s->SetTimings(slow);
    s->Start();
    ASSERT_TRUE(WaitUntil([&] { return s->IsReady(); }, 10000ms));
    // Refused a few times more, then accepted: an attempt that ignored the
    // stop would connect after the pause and the destructor would never end.
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, 3);
    ASSERT_TRUE(fake.PushOutOfService());
    ASSERT_TRUE(fake.WaitForHandshakes(2, 10000ms));
    // The attempt has been refused and its transport is finished, so the session is now in the 300
    // ms pause before the next try.
    ASSERT_TRUE(WaitUntil([&] { return s->IsOutOfService() && s->GetTransport()->IsFinished(); }));
    // Ownership leaves the fixture, so that another thread can run the destructor and TearDown
    // does not touch this session.
    auto doomed = std::move(sessions.back());
    sessions.clear();
    std::atomic<bool> done{false};
    // The destructor runs on its own thread so that a hang shows up as a failed wait after 10 s
    // and does not block the test body.
    std::thread deleter([&] {
        doomed.reset();
        done = true;
    });
    bool returned = WaitUntil([&] { return done.load(); }, 10000ms);
    EXPECT_TRUE(returned) << "the destructor hangs";
    if (!returned) {
        deleter.detach();
        (void)doomed.release();
        return;
    }
    deleter.join();
    int handshakes = fake.Handshakes();
    // The first connection and the one refused attempt; the stop came in the pause, so no third
    // was made.
    EXPECT_EQ(handshakes, 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.Handshakes(), handshakes);
}

TEST_F(WsSessionTest, GivenUpSessionStaysDown) {
    ws::CQbWebsocketCommunicator* s = MakeSession();
    auto& l = Keep<CRecordingCommunicatorListener>(log, s);
    s->AddListener(&l);
    s->Start();
    ASSERT_TRUE(WaitUntil([&] { return s->IsReady(); }, 10000ms));
    // Set before the close is pushed, so that the very first reconnect already meets the refusal.
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, -1);
    ASSERT_TRUE(fake.PushClose());
    // Waits for the thread to end as well, so the calls below meet a session that has fully given
    // up, not one still on its way down.
    ASSERT_TRUE(WaitUntil([&] { return s->IsStopped() && !s->IsThreadRunning(); }, 10000ms));
    EXPECT_TRUE(s->IsNotConnected());
    EXPECT_EQ(log.Events().back(), "state 0->0 stopped");

    // The fake accepts again, so a connection started by any of the three calls below would show
    // in the handshake count.
    fake.RefuseHandshakes(zk::tools::eRefusal::none, 0);
    int handshakes = fake.Handshakes();
    s->UpdateAuthInfo("other", "tok-456");
    s->Restart();
    s->Start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.Handshakes(), handshakes);
    EXPECT_TRUE(s->IsNotConnected());
    EXPECT_TRUE(s->IsStopped());
    s->RemoveListener(&l);
}

TEST_F(WsSessionTest, KeepaliveCadenceSharedSecondAndClockSetBack) {
    // Atomic because the session reads it through its clock while the test sets it.
    std::atomic<int64_t> now{1000};
    auto keepalives = [&] {
        size_t n = 0;
        for (auto& c : fake.Commands()) n += c.text == "keepalive";
        return n;
    };
    ws::CQbWebsocketCommunicator* s = MakeSession();
    s->SetClock([&] { return now.load(); });
    s->Start();
    ASSERT_TRUE(WaitUntil([&] { return s->IsReady(); }, 10000ms));
    ASSERT_TRUE(WaitUntil([&] { return keepalives() == 1; }));
    now = 1003;
    std::this_thread::sleep_for(100ms);
    // 1003 - 1000 is 3 s, short of the 4 s between keepalives; at 1004 the next one is due.
    EXPECT_EQ(keepalives(), 1u);
    now = 1004;
    ASSERT_TRUE(WaitUntil([&] { return keepalives() == 2; }));
    // Ends the first session so that it adds no more keepalives. The second 1004 that it stored is
    // shared and stays for the next session.
    sessions.clear();

    // A new session within 4 s of the last keepalive waits for the rest.
    now = 1006;
    ws::CQbWebsocketCommunicator* second = MakeSession();
    second->SetClock([&] { return now.load(); });
    second->Start();
    ASSERT_TRUE(WaitUntil([&] { return second->IsReady(); }, 10000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(keepalives(), 2u);
    now = 1008;
    // The first session sent at 1004, so the new one is due at 1004 + 4 = 1008, although it only
    // started at 1006.
    ASSERT_TRUE(WaitUntil([&] { return keepalives() == 3; }));

    // Clock set back: nothing until it passes the stored second + 4.
    now = 1001;
    std::this_thread::sleep_for(100ms);
    // The stored second is still 1008, so 1011 is one short of 1008 + 4 = 1012.
    now = 1011;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(keepalives(), 3u);
    now = 1012;
    EXPECT_TRUE(WaitUntil([&] { return keepalives() == 4; }));
}

TEST_F(WsSessionTest, ControlCharactersInLoginTextsPreventConnecting) {
    // The line break sits in the token. The login texts become part of the command
    // "authwithtoken/<token>/<user>", so they are checked before any connection is made.
    ws::CQbWebsocketCommunicator* s = MakeSession("admin-user", "secret\nsplice");
    s->Start();
    EXPECT_TRUE(s->IsNotConnected());
    EXPECT_TRUE(s->IsStopped());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.Handshakes(), 0);
    auto errors = logger.Errors();
    // Exactly one line tells of the refusal, and the checks below make sure that it quotes neither
    // the token nor the user name.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("secret"), std::string::npos);
    EXPECT_EQ(errors[0].find("admin-user"), std::string::npos);
}
