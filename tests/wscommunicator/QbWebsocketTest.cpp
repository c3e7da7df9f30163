// The websocket transport against the fake controller over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/WsFakeControllerGlue.h"
#include "wscommunicator/QbWebsocket.h"

using namespace zk::qbwebsocket;
using hk::test::WaitUntil;
using namespace std::chrono_literals;

namespace {
// Each test drives a CQbWebsocket against the fake controller of the base class. The transport
// works on its own thread, so tests wait for a condition with WaitUntil before they check queues,
// states or log lines.
class QbWebsocketTest : public hk::test::WsFakeControllerTest {
protected:
    // Waits for the next received message.
    static bool Receive(CQbWebsocket* t, std::string& out, std::chrono::milliseconds timeout = 5000ms) {
        // An empty queue gives false and the poll goes on; a success takes the message out, so the
        // next Receive yields the one after it.
        return WaitUntil([&] { return t->GetFromReceiveQueue(out); }, timeout);
    }

    std::string Errors() {
        std::string all;
        for (auto& e : logger.Errors()) all += e + "\n";
        return all;
    }
};

// Makes n repeatable bytes that differ by seed, so that lost, swapped or repeated pieces show up
// in a comparison.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // The sequence repeats only after 251 bytes. With seed 4, byte 0 is 4, byte 1 is 11, and byte
    // 107 is (749 + 4) % 251 = 0, which would cut a message handled as a C string.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) % 251);  // holds zero bytes
    return s;
}
}  // namespace

TEST(QbWebsocketNames, StateNamesFollowTheEnum) {
    EXPECT_STREQ(ConnectionStateName(undefined), "undefined");
    EXPECT_STREQ(ConnectionStateName(closed), "closed");
    EXPECT_STREQ(ConnectionStateName(closedbyqb), "closedbyqb");
    EXPECT_STREQ(ConnectionStateName(establishing), "establishing");
    EXPECT_STREQ(ConnectionStateName(ready), "ready");
    // 7 is none of the named states; the lookup must answer with a fixed text and not read past
    // its names.
    EXPECT_STREQ(ConnectionStateName(connectionstate(7)), "unknown");
    EXPECT_STREQ(protocols[0].name, "remotecontrol");
    EXPECT_EQ(protocols[0].per_session_data_size, 16u);
    EXPECT_EQ(protocols[0].rx_buffer_size, 1024u);
    // libwebsockets finds the end of the protocol list by an entry with a null name.
    EXPECT_EQ(protocols[1].name, nullptr);
}

TEST_F(QbWebsocketTest, FreshTransportIsStoppedAndFinished) {
    CQbWebsocket* t = MakeTransport();
    EXPECT_EQ(t->GetState(), undefined);
    EXPECT_TRUE(t->IsStopped());
    // A transport that was never started has nothing to wait for, so waiting for its end returns
    // at once.
    EXPECT_TRUE(t->IsFinished());
    EXPECT_EQ(t->GetHttpStatus(), 0u);
}

TEST_F(QbWebsocketTest, HandshakeRequestCarriesPathProtocolAndVersion) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    std::string req = fake.LastHandshakeRequest();
    // rfind with position 0 looks only at the start, so this tests that the request begins with
    // the line.
    EXPECT_EQ(req.rfind("GET /ws/rfc6455 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Sec-WebSocket-Protocol: remotecontrol\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Origin: http://origin\r\n"), std::string::npos) << req;
    EXPECT_EQ(fake.ProtocolErrors(), 0);
}

TEST_F(QbWebsocketTest, MessagesInSeveralFramesAreAssembledWhole) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    std::string a = Pattern(1500, 1), b = Pattern(1500, 2), c = Pattern(1500, 3);
    // The numbers are websocket opcodes: 2 is binary, 1 text and 0 a continuation; the bool marks
    // the last frame. Three frames form one message of 4500 bytes, and each is longer than the
    // receive buffer of 1024, so even one frame comes in pieces.
    ASSERT_TRUE(fake.SendRawFrame(a, 2, false));
    ASSERT_TRUE(fake.SendRawFrame(b, 0, false));
    ASSERT_TRUE(fake.SendRawFrame(c, 0, true));
    // Above 65535 bytes a frame needs the 64-bit length field, which the shorter frames do not
    // reach.
    std::string big = Pattern(70000, 4);
    ASSERT_TRUE(fake.SendRawFrame(big, 1, true));
    // A short message right after the big one shows that the assembly starts afresh and nothing of
    // the previous message is left in front.
    ASSERT_TRUE(fake.SendRawFrame("short", 1, true));
    std::string m;
    ASSERT_TRUE(Receive(t, m));
    EXPECT_EQ(m.size(), 4500u);
    EXPECT_EQ(m, a + b + c);
    ASSERT_TRUE(Receive(t, m));
    EXPECT_EQ(m, big);
    ASSERT_TRUE(Receive(t, m));
    EXPECT_EQ(m, "short");
}

TEST_F(QbWebsocketTest, EmptyMessagesAreNotQueued) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    ASSERT_TRUE(fake.SendRawFrame("", 1, true));
    ASSERT_TRUE(fake.SendRawFrame("after", 1, true));
    std::string m;
    ASSERT_TRUE(Receive(t, m));
    // The empty message was sent first, so getting this one first proves that the empty one never
    // entered the queue.
    EXPECT_EQ(m, "after");
    std::string empty;
    // The queues themselves also turn empty messages away, not just the path from the socket.
    t->AddToReceiveQueue(empty);
    t->AddToSendQueue(empty);
    EXPECT_FALSE(t->GetFromReceiveQueue(m));
    EXPECT_EQ(t->GetSendQueueSize(), 0u);
}

TEST_F(QbWebsocketTest, CommandsArriveVerbatimWholeAndInOrder) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    // Format characters must pass through untouched, and 5003 bytes must arrive as one command and
    // not as several.
    std::vector<std::string> sent = {"%s%d%n", std::string(5000, 'L') + "end", "a/b/c"};
    for (int i = 0; i < 20; ++i) sent.push_back("cmd " + std::to_string(i));
    // Each message is copied, so that sent stays intact for the comparison whatever the queue does
    // with its argument.
    for (auto s : sent) t->AddToSendQueue(s);
    // Order is kept, so once the last command is there the other 22 must be there too.
    ASSERT_TRUE(fake.WaitForCommand("cmd 19", 5000ms));
    auto got = fake.Commands();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].text, sent[i]) << i;
    EXPECT_EQ(fake.ProtocolErrors(), 0);
}

TEST_F(QbWebsocketTest, MessagesQueuedWhileClosedAreWrittenAfterTheNextConnection) {
    CQbWebsocket* t = MakeTransport();
    std::string one = "first", two = "second";
    t->AddToSendQueue(one);
    t->AddToSendQueue(two);
    ASSERT_TRUE(Connect(t));
    // Both must have arrived before the stop, or they could still be queued and go out on the
    // second connection.
    ASSERT_TRUE(fake.WaitForCommand("second", 5000ms));
    ASSERT_TRUE(StopAndWait(t));
    std::string three = "third", four = "fourth";
    t->AddToSendQueue(three);
    t->AddToSendQueue(four);
    ASSERT_TRUE(Connect(t));
    ASSERT_TRUE(fake.WaitForCommand("fourth", 5000ms));
    auto got = fake.Commands();
    // Exactly four: the reconnect must not send the first two again.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "first");
    EXPECT_EQ(got[1].text, "second");
    EXPECT_EQ(got[2].text, "third");
    EXPECT_EQ(got[2].connection, 2);
    EXPECT_EQ(got[3].text, "fourth");
}

TEST_F(QbWebsocketTest, CloseFrameLeavesClosedByQb) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    ASSERT_TRUE(fake.PushClose());
    ASSERT_TRUE(WaitUntil([&] { return t->IsFinished(); }));
    EXPECT_TRUE(t->IsClosedByQb());
    // The service loop ends at the close report, so the echo may not go out;
    // either way the connection ends.
    EXPECT_TRUE(fake.WaitForDisconnect(5000ms));
    EXPECT_LE(fake.ClientCloseFrames(), 1);
    t->Stop(false);  // a second stop keeps the first state
    EXPECT_TRUE(t->IsClosedByQb());
}

TEST_F(QbWebsocketTest, TcpDropLeavesClosed) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    ASSERT_TRUE(fake.PushDrop());
    // The connection ends without a close frame, which is what tells closed from closedbyqb here.
    ASSERT_TRUE(WaitUntil([&] { return t->IsFinished(); }));
    EXPECT_TRUE(t->IsClosed());
    EXPECT_EQ(fake.ClientCloseFrames(), 0);
}

TEST_F(QbWebsocketTest, StopTwiceKeepsTheFirstState) {
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    t->Stop(true);
    // On its own this stop would record closed; coming second, it must not replace the closedbyqb
    // of the first.
    t->Stop(false);
    EXPECT_TRUE(t->IsClosedByQb());
    ASSERT_TRUE(WaitUntil([&] { return t->IsFinished(); }));
}

// Every queued message wakes the service loop; the wake-up's own handle
// reads status 0 and must not wipe the 503 of the handshake.
TEST_F(QbWebsocketTest, UnavailableStatusSurvivesWakeUpsAndStartResetsIt) {
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, -1);
    CQbWebsocket* t = MakeTransport();
    std::atomic<bool> run{true};
    std::thread queuer([&] {
        while (run.load()) {
            std::string m = "queued";
            t->AddToSendQueue(m);
            std::this_thread::sleep_for(20ms);
        }
    });
    t->Start();
    bool saw503 = WaitUntil([&] { return t->GetHttpStatus() == 503; });
    // At one message every 20 ms, about ten are queued in this time, each with a wake-up that
    // could overwrite the status.
    std::this_thread::sleep_for(200ms);  // several wake-ups later
    unsigned later = t->GetHttpStatus();
    // The thread is joined before any check that can leave the test early, because destroying a
    // thread that is still joinable ends the program.
    run = false;
    queuer.join();
    EXPECT_TRUE(saw503);
    EXPECT_EQ(later, 503u);
    EXPECT_TRUE(t->IsEstablishing());  // a refused upgrade leaves the state to the session

    ASSERT_TRUE(StopAndWait(t));
    fake.RefuseHandshakes(zk::tools::eRefusal::closeConnection, -1);
    t->Start();
    // Start must clear the 503 itself, before any new answer can arrive.
    EXPECT_EQ(t->GetHttpStatus(), 0u);
    ASSERT_TRUE(fake.WaitForHandshakes(2, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t->GetHttpStatus(), 0u);  // no answer: nothing stale
}

namespace {
// A creator that gives no context, to drive Start into its failure path.
lws_context* NoContext(const lws_context_creation_info*) { return nullptr; }
}  // namespace

TEST_F(QbWebsocketTest, FailedContextCreationClosesWithoutAThread) {
    CQbWebsocket* t = MakeTransport();
    // Has to be set before Start, which is where the context is created.
    t->SetContextCreator(&NoContext);
    t->Start();
    EXPECT_TRUE(t->IsClosed());
    EXPECT_TRUE(t->IsStopped());
    EXPECT_TRUE(t->IsFinished());
    std::string m = "nothing to wake";
    // Queueing normally wakes the service loop; with no context there is none, and the call must
    // cope with that.
    t->AddToSendQueue(m);
    auto errors = logger.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Start - could not create the websocket context");
    EXPECT_EQ(logger.Lines()[0].tag, "WS");
    // Leaves time for a connection attempt to show up, should a thread have been started after
    // all.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.Handshakes(), 0);
}

TEST_F(QbWebsocketTest, StartStopCyclesWhileAnotherThreadQueues) {
    CQbWebsocket* t = MakeTransport(1ms);
    std::atomic<bool> run{true};
    std::thread queuer([&] {
        while (run.load()) {
            std::string m = "x";
            t->AddToSendQueue(m);
            std::string drained;
            // The loop adds without pause while the transport is often stopped and sends nothing,
            // so it takes one message out for each one added above 50 to keep the queue from
            // growing.
            if (t->GetSendQueueSize() > 50) t->GetFromSendQueue(drained);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 15; ++i) {
        t->Start();
        // Odd rounds wait for the connection and even rounds stop right after the start, so stops
        // hit both a ready transport and one still connecting. Missing the wait is no failure.
        if (i % 2) WaitUntil([&] { return t->IsReady(); }, 2000ms);
        ASSERT_TRUE(StopAndWait(t)) << i;
    }
    run = false;
    queuer.join();
    // How many rounds get as far as a handshake depends on timing, so only one is required.
    EXPECT_GE(fake.Handshakes(), 1);
}

// A message over the cap is never kept: one line names its size, the cap and
// the setting that raises it, and the connection is closed (a lost message
// would leave the session waiting for it).
TEST_F(QbWebsocketTest, OversizedMessageIsRefusedWithItsSizeAndClosesTheConnection) {
    CQbWebsocket* t = MakeTransport();
    t->SetAssemblyCap(4096);
    ASSERT_TRUE(Connect(t));
    // Exactly the cap still fits; only a longer message is refused.
    std::string fits = Pattern(4096, 4);
    ASSERT_TRUE(fake.SendRawFrame(fits, 2, true));
    std::string m;
    ASSERT_TRUE(Receive(t, m));
    EXPECT_EQ(m, fits);
    // No frame passes the cap alone: 2000 + 2000 = 4000 is within 4096, and the last 1000 make
    // 5000. The check therefore has to count the whole message.
    ASSERT_TRUE(fake.SendRawFrame(Pattern(2000, 1), 2, false));
    ASSERT_TRUE(fake.SendRawFrame(Pattern(2000, 2), 0, false));
    ASSERT_TRUE(fake.SendRawFrame(Pattern(1000, 3), 0, true));
    ASSERT_TRUE(WaitUntil([&] { return t->IsClosed(); }));
    auto errors = logger.Errors();
    ASSERT_EQ(errors.size(), 1u) << Errors();
    EXPECT_EQ(errors[0],
              "Callback - message of 5000 bytes refused: longer than the cap of 4096 bytes; closing the "
              "connection; HKPLUGIN_STRUCTURE_MAX raises the cap");
    // The 4000 bytes already taken in are dropped and not handed out as a shortened message.
    EXPECT_FALSE(t->GetFromReceiveQueue(m));
    EXPECT_TRUE(fake.WaitForDisconnect(5000ms));
}

// The queue's bound counts bytes plus a slot's cost per message; a message
// that would pass it closes the connection with one line, and taking
// messages gives the room back.
TEST_F(QbWebsocketTest, ReceiveQueueBoundClosesTheConnectionOnce) {
    CQbWebsocket* t = MakeTransport();
    const size_t slot = CQbWebsocket::kQueuedMessageOverhead;
    // Room for exactly two messages with their overhead: two fill the bound without passing it,
    // the third would pass it.
    t->SetReceiveQueueCap(2 * (1000 + slot));
    ASSERT_TRUE(Connect(t));
    // The third message closes the connection, so the fake may already have
    // seen the close when it sends the fourth: that send may fail. When the
    // fourth does arrive, it must not add a second line or a message.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake.SendRawFrame(Pattern(1000, i), 2, true));
    (void)fake.SendRawFrame(Pattern(1000, 3), 2, true);
    ASSERT_TRUE(WaitUntil([&] { return t->IsClosed(); }));
    auto errors = logger.Errors();
    ASSERT_EQ(errors.size(), 1u) << Errors();
    EXPECT_EQ(errors[0],
              "Callback - receive queue full: it holds " + std::to_string(2 * (1000 + slot)) +
                  " bytes in 2 messages, a message of 1000 bytes would pass its bound of " +
                  std::to_string(2 * (1000 + slot)) +
                  " bytes; closing the connection; HKPLUGIN_WS_RECEIVE_QUEUE_MAX raises the bound");
    // Closing the connection does not empty the queue; the two messages accepted before can still
    // be taken.
    EXPECT_EQ(t->GetReceiveQueueSize(), 2u);
    std::string m;
    ASSERT_TRUE(t->GetFromReceiveQueue(m));
    EXPECT_EQ(m, Pattern(1000, 0));
    ASSERT_TRUE(t->GetFromReceiveQueue(m));
    EXPECT_EQ(m, Pattern(1000, 1));
    // Zero again means that the overhead of each message was given back along with its bytes.
    EXPECT_EQ(t->GetReceiveQueueBytes(), 0u);
}

TEST_F(QbWebsocketTest, ConnectionEndingMidMessageLeaksNothing) {
    // LeakSanitizer checks the assembly buffer at exit.
    CQbWebsocket* t = MakeTransport();
    ASSERT_TRUE(Connect(t));
    // Each time the unfinished message is in the assembly buffer first.
    uint64_t before = t->GetBytesTakenIn();
    // The frame is not marked as last, so the message stays open until the connection ends.
    ASSERT_TRUE(fake.SendRawFrame(Pattern(3000, 1), 2, false));
    ASSERT_TRUE(WaitUntil([&] { return t->GetBytesTakenIn() >= before + 3000; }));
    ASSERT_TRUE(fake.PushDrop());
    ASSERT_TRUE(WaitUntil([&] { return t->IsFinished(); }));
    ASSERT_TRUE(Connect(t));
    // Read again, so that bytes counted on the first connection cannot satisfy the wait below.
    before = t->GetBytesTakenIn();
    ASSERT_TRUE(fake.SendRawFrame(Pattern(3000, 2), 2, false));
    ASSERT_TRUE(WaitUntil([&] { return t->GetBytesTakenIn() >= before + 3000; }));
    // The first connection was ended by the peer, this one by the transport's own stop; both must
    // give up the unfinished message.
    ASSERT_TRUE(StopAndWait(t));
    std::string m;
    EXPECT_FALSE(t->GetFromReceiveQueue(m));
}

TEST_F(QbWebsocketTest, ConnectionErrorWithoutInfo) {
    // The callback is called directly, with a null connection, null user data and no error text,
    // so it must cope with all of them and log a fixed text.
    CQbWebsocket::Callback(nullptr, LWS_CALLBACK_CLIENT_CONNECTION_ERROR, nullptr, nullptr, 0);
    auto errors = logger.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Callback - Connection error: --no info--");
}

TEST_F(QbWebsocketTest, ConnectionErrorCarriesTheHttpStatus) {
    fake.RefuseHandshakes(zk::tools::eRefusal::unavailable503, 1);
    CQbWebsocket* t = MakeTransport();
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return !logger.Errors().empty(); }));
    std::string line = logger.Errors()[0];
    EXPECT_EQ(line.rfind("Callback - Connection error: ", 0), 0u) << line;
    // The last six characters are " - 503", the HTTP status at the end of the line.
    EXPECT_EQ(line.substr(line.size() - 6), " - 503") << line;
    ASSERT_TRUE(StopAndWait(t));

    // Nobody listens on the port of a stopped fake.
    zk::tools::CFakeController gone;
    // Port 0 lets the system choose a free port, so the number must be read before the stop.
    ASSERT_TRUE(gone.Start(0));
    unsigned deadPort = gone.Port();
    gone.Stop();
    // Without this, the first line read below would still be the 503 of the other transport.
    logger.Clear();
    // Made by hand because it needs a port other than the fake's; the fixture's list owns it, so
    // it outlives this block of checks.
    transports.push_back(std::make_unique<CQbWebsocket>(deadPort));
    CQbWebsocket* d = transports.back().get();
    d->SetStopPause(20ms);
    d->Start();
    ASSERT_TRUE(WaitUntil([&] { return !logger.Errors().empty(); }));
    line = logger.Errors()[0];
    EXPECT_EQ(line.rfind("Callback - Connection error: ", 0), 0u) << line;
    // Nothing answered, so there is no HTTP status and the line ends in 0.
    EXPECT_EQ(line.substr(line.size() - 4), " - 0") << line;
}
