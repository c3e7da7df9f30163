/*
 * Puts the link under bad framing and bad timing: split, cut off, oversized and unfinished frames,
 * hosts that vanish or stop reading, signals and shutdown. SendRaw writes bytes as given, while
 * SendFrame adds header and NUL itself. After each disturbance a fence, often from a new
 * connection, shows whether the link still works, and an empty list means that it answered nothing
 * else. Tests that search the log file clear it before they start the link.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "HostLinkHarness.h"
#include "support/WaitUntil.h"

namespace hk::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// {"cmd":"foo","msg":{"pad":"xxx…"}} of exactly `total` bytes with its NUL.
const std::string kPadHead = "{\"cmd\":\"foo\",\"msg\":{\"pad\":\"";
const std::string kPadTail = "\"}}";
// Head and tail take 27 and 3 characters and the NUL one, so a total of 3000 leaves 2969 for the
// padding. A total below 31 would wrap around, since size_t is unsigned.
size_t PadLength(size_t total) { return total - 1 - kPadHead.size() - kPadTail.size(); }
// The returned string is one byte shorter than `total`: the NUL is added when it is sent.
std::string PaddedCommand(size_t total) { return kPadHead + std::string(PadLength(total), 'x') + kPadTail; }

TEST_F(HostLinkTest, ZeroLengthFrameIsSkipped) {
    StartAndConnect();
    // The header alone is the whole frame. The link must neither answer it nor take the following
    // keepalive for its payload.
    ASSERT_TRUE(host.SendRaw(RawHeader(0)));
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

TEST_F(HostLinkTest, PayloadOfTwoBracesIsDispatchedAsEmptyObject) {
    StartAndConnect();
    // The explicit count of 3 keeps the NUL in the string. "{}" parses, so the complaint is about
    // the missing cmd and not about a text length.
    ASSERT_TRUE(host.SendRaw(RawHeader(3) + std::string("{}\0", 3)));
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Not Valid JSON cmd"));
}

TEST_F(HostLinkTest, BigEndianMagicClosesSilentlyAndListensAgain) {
    StartAndConnect();
    ASSERT_TRUE(host.SendRaw(RawHeader(3, true) + std::string("{}\0", 3)));
    EXPECT_TRUE(host.WaitClosed());
    EXPECT_FALSE(host.Next(ms(50)).has_value());
    // A separate host object is used for the new connection, and its violations are checked by
    // hand because TearDown looks only at `host`.
    CFakeHost second;
    ConnectHost(second);
    EXPECT_THAT(FramesUntilFence(second), IsEmpty());
    EXPECT_THAT(second.Violations(), IsEmpty());
}

TEST_F(HostLinkTest, PayloadInSeveralWritesIsDispatchedOnceAndWhole) {
    StartAndConnect();
    std::string payload = PaddedCommand(3000);
    std::string pad;
    // `pad` is written on the link's thread. It is read only after the fence, when the handler has
    // returned and the ack has come.
    EXPECT_CALL(plugin, HandleCommand("foo", _)).WillOnce([&pad](std::string, picojson::value& msg) {
        pad = msg.get("pad").get<std::string>();
    });
    // Header and payload make 3012 bytes, sent as 1010, 1010 and 992. The first piece holds the
    // header and 998 payload bytes, so the writes do not line up with the decoder's requests of up
    // to 1024.
    ASSERT_TRUE(host.SendRaw(RawHeader(3000) + payload + std::string(1, '\0'), 1010, ms(30)));
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Forward JSON cmd to plugin foo", R"({"cmd":"ack"})"));
    EXPECT_EQ(pad, std::string(PadLength(3000), 'x'));
}

TEST_F(HostLinkTest, HostClosingInsidePayloadDropsIt) {
    StartAndConnect();
    EXPECT_CALL(plugin, HandleCommand(_, _)).Times(0);
    std::string payload = PaddedCommand(3000);
    // Half of the payload is still missing when the host closes. The next connection must begin
    // with a fresh header, or its first bytes would be taken as the missing 1500.
    ASSERT_TRUE(host.SendRaw(RawHeader(3000) + payload.substr(0, 1500)));
    host.Close();
    ConnectHost();
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

TEST_F(HostLinkTest, TextEndsAtFirstNulOfThePayload) {
    StartAndConnect();
    EXPECT_CALL(plugin, BeginDiscovery()).Times(0);
    // The first NUL stands after 17 characters, and spaces fill the piece up to 1024, the most the
    // decoder asks for at once. Cutting each piece at its own NUL and joining them would give a
    // valid discover command. The expected length 17 and the ban on BeginDiscovery rule that out.
    std::string first = std::string("{\"cmd\":\"discover\"") + '\0';
    first += std::string(1024 - first.size(), ' ');
    std::string rest = std::string(",\"msg\":{}}") + '\0';
    ASSERT_EQ(first.size() + rest.size(), 1035u);
    ASSERT_TRUE(host.SendRaw(RawHeader(1035) + first + rest));
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Not Valid JSON 17"));
}

TEST_F(HostLinkTest, PayloadLengthCap) {
    auto settings = ShortSettings();
    settings.maxPayload = 4096;
    StartAndConnect(settings);
    // The cap includes the NUL: 4095 characters plus NUL are exactly 4096 and pass. One more byte
    // closes the connection without a log frame.
    ASSERT_TRUE(host.SendFrame(PaddedCommand(4096)));
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Forward JSON cmd to plugin foo", R"({"cmd":"ack"})"));
    ASSERT_TRUE(host.SendFrame(PaddedCommand(4097)));
    EXPECT_TRUE(host.WaitClosed());
    EXPECT_FALSE(host.Next(ms(50)).has_value());
}

// A host that stops inside a frame neither holds up the frames going out
// nor keeps the connection for ever: it is closed like one that sent a short
// header, and the link listens again.
TEST_F(HostLinkTest, UnfinishedFrameNeverStopsSendingAndTimesOut) {
    ClearLogFile();
    auto settings = ShortSettings();
    // Long enough for the three queued frames to go out first, short enough to expire within the
    // 10 seconds allowed below.
    settings.frameCompleteMs = 1500;
    StartLink(settings);
    // The link can stall in two states: with 5 of 12 header bytes, or with a full header and 7 of
    // 40 payload bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"five header bytes", RawHeader(40).substr(0, 5)},
        {"a header and part of its payload", RawHeader(40) + "{\"cmd\":"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // The link closes the connection in each case, so each one gets its own host and its own
        // check for violations.
        CFakeHost stalled;
        ConnectHost(stalled);
        ASSERT_TRUE(stalled.SendRaw(bytes));
        for (int i = 0; i < 3; ++i) link->Log(("queued " + std::to_string(i)).c_str());
        for (int i = 0; i < 3; ++i) {
            auto f = stalled.Next();
            ASSERT_TRUE(f) << "frame " << i << " held up by the unfinished one";
            EXPECT_EQ(f->text, "queued " + std::to_string(i));
        }
        EXPECT_TRUE(stalled.WaitClosed(ms(10000)));
        EXPECT_FALSE(stalled.Next(ms(50)).has_value());
        EXPECT_THAT(stalled.Violations(), IsEmpty());
    }
    EXPECT_NE(ReadLogFile().find("Host frame not complete within 1500 ms, connection closed"),
              std::string::npos);
    ConnectHost();
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

// An idle link does not wake on a clock: a frame queued while it waits is
// what wakes it (the long idle time-out here would hold the frame for a minute).
TEST_F(HostLinkTest, QueuedFrameWakesTheIdleWait) {
    auto settings = ShortSettings();
    settings.idlePollMs = 60000;
    StartAndConnect(settings);
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
    for (int i = 0; i < 3; ++i) {
        // Queuing before the loop is idle would prove nothing, since a busy loop could pick up the
        // frame without being woken. Three rounds show that the wake-up works again after it has
        // been used.
        ASSERT_TRUE(WaitUntil([&] { return link->IsInIdleWait(); })) << "the loop never went idle";
        link->Log(("woken " + std::to_string(i)).c_str());
        // Five seconds are far below the idle time-out of 60, so a frame that arrives in time was
        // not delivered by the clock.
        auto f = host.Next(ms(5000));
        ASSERT_TRUE(f) << "frame " << i << " waited for the idle time-out";
        EXPECT_EQ(f->text, "woken " + std::to_string(i));
    }
}

TEST_F(HostLinkTest, HugeLengthClosesBeforeReading) {
    StartAndConnect(ShortSettings());
    // Only two payload bytes follow, so the close has to come from the length in the header alone.
    ASSERT_TRUE(host.SendRaw(RawHeader(0xFFFFFFFFu) + "{}"));
    EXPECT_TRUE(host.WaitClosed());
    ConnectHost();
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

TEST_F(HostLinkTest, FrameQueuedWithoutHostArrivesBeforeGreeting) {
    StartLink();
    link->IdentifyQuenbox(true);
    // Connect is used here and not ConnectHost, which waits for the greeting itself; this test has
    // to see what comes before it.
    ASSERT_TRUE(host.Connect(path));
    auto first = host.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"cmd":"identifyStart"})");
    auto second = host.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "Quenbox has connected!");
}

TEST_F(HostLinkTest, CleanCloseListensAgainAndClearsReady) {
    ClearLogFile();
    StartAndConnect();
    ASSERT_TRUE(host.SendInit(picojson::value(picojson::object{})));
    FramesUntilFence();
    EXPECT_TRUE(link->IsQuenboxReady());
    host.Close();
    ConnectHost();
    // Readiness ends with the connection. The new host has sent no init yet, so the link must not
    // count as ready.
    EXPECT_FALSE(link->IsQuenboxReady());
    std::string log = ReadLogFile();
    // Each search starts at the previous hit, so the three state changes must appear in this order
    // and not just somewhere in the log.
    size_t connected = log.find("Host link listening -> connected");
    ASSERT_NE(connected, std::string::npos) << log;
    size_t again = log.find("Host link connected -> listening", connected);
    ASSERT_NE(again, std::string::npos) << log;
    EXPECT_NE(log.find("Host link listening -> connected", again), std::string::npos) << log;
    // Shows that frames queued now go to the new connection.
    link->IdentifyQuenbox(false);
    EXPECT_TRUE(host.WaitForCmd("identifyStop"));
}

TEST_F(HostLinkTest, NoHostInTimeEndsLoopWithOneExit) {
    ClearLogFile();
    std::promise<void> exited;
    // WillOnce also sets the limit: a second Exit would fail the test.
    EXPECT_CALL(plugin, Exit()).WillOnce([&exited] { exited.set_value(); });
    auto settings = ShortSettings();
    settings.hostWaitMs = 200;
    StartLink(settings);
    EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The loop has ended, so nothing listens on the path any more.
    EXPECT_FALSE(host.Connect(path, ms(200)));
    EXPECT_NE(ReadLogFile().find("Host link listening -> ended"), std::string::npos);
}

TEST_F(HostLinkTest, StopWakesTheWaitForAHost) {
    EXPECT_CALL(plugin, Exit()).Times(1);
    auto settings = ShortSettings();
    // With a wait of ten minutes, destroying the link can finish within the limit only if it
    // interrupts the wait.
    settings.hostWaitMs = 600000;
    StartLink(settings);
    auto start = std::chrono::steady_clock::now();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Atomic because the handler counts on the link's thread while the test thread reads the value.
std::atomic<int> g_signals{0};

TEST_F(HostLinkTest, SignalsOnTheLinkThreadAreHarmless) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_signals++; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    StartAndConnect();
    // The thread is looked up by name, so this must come after the link has started it.
    pid_t tid = FindThread(getpid(), "Communicator");
    ASSERT_NE(tid, 0);
    std::atomic<bool> done{false};
    std::thread storm([&] {
        while (!done) {
            // tgkill aims at this one thread. A signal sent to the process could be delivered to
            // any thread that does not block it.
            syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> pads;
    EXPECT_CALL(plugin, HandleCommand("foo", _)).WillRepeatedly([&pads](std::string, picojson::value& msg) {
        pads.push_back(msg.get("pad").get<std::string>());
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(FramesUntilFence(), IsEmpty());
        // The frame goes out in pieces of 700 bytes with pauses of 20 ms, so signals also arrive
        // while the link waits in the middle of a frame.
        ASSERT_TRUE(host.SendRaw(RawHeader(3000) + PaddedCommand(3000) + std::string(1, '\0'), 700, ms(20)));
        EXPECT_THAT(FramesUntilFence(),
                    ElementsAre("log Forward JSON cmd to plugin foo", R"({"cmd":"ack"})"));
    }
    // The storm has to be over before the old handler comes back, because the default action of
    // SIGUSR1 ends the process.
    done = true;
    storm.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Makes sure that the signals really arrived; without them the test would pass for nothing.
    EXPECT_GT(g_signals.load(), 10);
    ASSERT_EQ(pads.size(), 3u);
    for (const auto& p : pads) EXPECT_EQ(p, std::string(PadLength(3000), 'x'));
}

TEST_F(HostLinkTest, StalledHostNeverBlocksQueuingThreads) {
    ClearLogFile();
    auto settings = ShortSettings();
    settings.hostWaitMs = 60000;  // the next host comes only after the whole burst
    StartAndConnect(settings);
    // With no one reading, the socket fills up and the link can no longer send, while the burst
    // goes on queuing about 13 MB.
    host.PauseReading();
    auto start = std::chrono::steady_clock::now();
    std::thread burst([this] {
        for (int i = 0; i < 200; ++i) {
            // Each frame can be checked by itself: number 27 starts with "27:" and is filled with
            // B. The tag overwrites the first letters, so the size stays 65536.
            std::string text(65536, static_cast<char>('A' + i % 26));
            std::string tag = std::to_string(i) + ":";
            text.replace(0, tag.size(), tag);
            link->Log(text.c_str());
        }
    });
    burst.join();
    // A link that writes under the queue's lock blocks the burst for good;
    // the bound is wide for sanitizer builds on busy machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The stall closes the connection with a line in the plugin log.
    ASSERT_TRUE(hk::test::WaitUntil(
        [] { return ReadLogFile().find("Host took no data") != std::string::npos; }, ms(20000)));
    host.Close();

    // Connected before the old listening socket is closed, the next host
    // would be dropped with it.
    ASSERT_TRUE(hk::test::WaitUntil(
        [] { return ReadLogFile().find("Host link connected -> listening") != std::string::npos; }));
    CFakeHost next;
    ASSERT_TRUE(next.Connect(path));
    // Frames already sent to the stalled host are gone, so the first index the new host sees is
    // not known. From there on every index must follow without a gap, up to 199.
    int expected = -1;
    for (;;) {
        auto f = next.Next(ms(10000));
        ASSERT_TRUE(f) << "frames stopped after " << expected;
        if (f->text == "Quenbox has connected!") break;
        // Also shows that a frame cut off by the close is not continued on the new connection.
        ASSERT_EQ(f->text.size(), 65536u);
        int index = std::stoi(f->text.substr(0, f->text.find(':')));
        if (expected >= 0) {
            EXPECT_EQ(index, expected);
        }
        std::string tag = std::to_string(index) + ":";
        EXPECT_EQ(f->text.substr(tag.size()),
                  std::string(65536 - tag.size(), static_cast<char>('A' + index % 26)));
        expected = index + 1;
    }
    EXPECT_EQ(expected, 200);
    EXPECT_THAT(next.Violations(), IsEmpty());
}

TEST_F(HostLinkTest, SlowReaderGetsLargeFramesWhole) {
    auto settings = ShortSettings();
    // Raised from 300 ms so that the slow reading below does not count as a stall.
    settings.sendStallMs = 5000;
    StartAndConnect(settings);
    // At 4096 bytes a time the frame of 1 MiB takes 256 reads.
    host.SetReadPace(4096, std::chrono::microseconds(1000));
    std::string big(1 << 20, 'q');
    link->Log(big.c_str());
    auto frames = host.Fence(ms(20000));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].text, big);
}

}  // namespace
}  // namespace hk::test
