// The live server against hostile or careless peers and damaged storage,
// driven byte by byte by the scripted controller over 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAP.h"
#include "hap/server/HAPPairingStore.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLV.h"
#include "support/LogLines.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "tests/hap/FakeDNSSDClient.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/LoopbackPeer.h"
#include "tests/hap/PairedServer.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::HAPTestClient;
using hk::test::HTTPRequestText;
using hk::test::kAdmin;
using hk::test::kTestSetupCode;
using hk::test::LiveServerTest;
using hk::test::Paired;
using hk::test::StorePairing;
using hk::test::TestController;
using hk::test::TestResponse;
using hk::test::TLV8;
using hk::test::WaitUntil;

// Reads the identifiers straight from the key-value store, so a test sees what was really
// persisted and not what the server answers. They come in the order ListPairings gives; a caller
// that expects more than one has to sort them before comparing.
std::vector<std::string> PairingIds(HAPPlatformKeyValueStore* store) {
    std::vector<hap::Pairing> all;
    hap::ListPairings(store, &all);
    std::vector<std::string> ids;
    for (const auto& p : all) ids.push_back(p.identifier);
    return ids;
}

// Counts the lines that contain the needle, or each line when the needle is empty. Only text ended
// by a newline counts: "a\nb\n" gives 2, but "a\nb" gives 1, so a line still being written to the
// log is left out.
size_t CountLines(const std::string& text, const std::string& needle = "") {
    size_t n = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
        size_t start = text.rfind('\n', pos - 1);
        // For the first line there is no earlier newline and start is npos; the unsigned pos -
        // start then wraps to pos + 1. Both branches therefore yield the line with its closing
        // newline: in "a\nb\n" the pieces are "a\n" and "b\n".
        std::string line = text.substr(start == std::string::npos ? 0 : start + 1, pos - start);
        if (needle.empty() || line.find(needle) != std::string::npos) n++;
        pos++;
    }
    return n;
}

// A file in the key-value folder that the store cannot replace: its
// temporary path is taken by a folder that is not empty.
void BlockRecord(const std::string& kv, const std::string& name) {
    // The result is ignored because the folder may exist already. The next mkdir must succeed,
    // since an existing temporary entry would mean that the record was not blocked by this call.
    // Other records in the folder stay writable. The assertions leave only this helper, not its
    // caller.
    mkdir(kv.c_str(), 0700);
    std::string tmp = kv + "/" + name + "-tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_TRUE(hk::test::WriteWholeFile(tmp + "/x", "x"));
}

// Pair-verify M3 followed, in the same write, by bytes in the clear: the
// connection closes and none of them is served.
TEST_F(Paired, BytesInTheClearAfterPairVerifyAreNeverServed) {
    // This controller is never paired. If a request in the tail were served, its identifier would
    // turn up in the store beside the admin's, which is what the loop looks for.
    TestController intruder = TestController::Make("EEEEEEEE-0000-0000-0000-000000000009");
    std::string addAdmin =
        HTTPRequestText("POST", "/pairings",
                        TLV8({{0x06, std::string(1, '\x01')},
                              {0x00, std::string(1, '\x03')},
                              {0x01, intruder.id},
                              {0x03, std::string(reinterpret_cast<const char*>(intruder.publicKey), 32)},
                              {0x0B, std::string(1, '\x01')}}));
    std::string write =
        HTTPRequestText("PUT", "/characteristics",
                        "{\"characteristics\":[{\"aid\":1,\"iid\":9,\"value\":1}]}", "application/hap+json");
    // Three kinds of tail: two complete requests, a request broken off after 30 bytes, and two
    // bytes that are no request at all. The rule must not depend on whether the extra bytes can be
    // parsed, so all three have to close the connection.
    const std::string tails[] = {addAdmin + write, addAdmin.substr(0, 30), "\r\n"};
    for (const std::string& tail : tails) {
        HAPTestClient client(port);
        std::string m3 = client.PairVerifyStart(admin);
        ASSERT_FALSE(m3.empty());
        // A single send puts the tail directly behind M3, before the controller could have seen
        // M4. From M4 on both sides encrypt, so bytes in the clear at this point cannot belong to
        // the session. Each tail needs a client of its own because the connection does not
        // survive.
        ASSERT_TRUE(client.SendRaw(m3 + tail));
        EXPECT_TRUE(client.WaitClosed()) << tail;
        EXPECT_EQ(PairingIds(&store), std::vector<std::string>{admin.id}) << tail;
    }
    // The controller itself still verifies and is served.
    HAPTestClient client(port);
    ASSERT_TRUE(client.PairVerify(admin));
    TestResponse r;
    ASSERT_TRUE(client.Call("GET", "/accessories", "", &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(hk::test::ReadLogFile().find("bytes received with the end of pair-verify"), std::string::npos);
}

// Listening on every address: IPv6 and IPv4 controllers on the one port.
class PairedOnEveryAddress : public Paired {
protected:
    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        // The base configuration runs first and this line then overrides its interface; in the
        // other order the base could put its own choice back. A null name leaves the listener
        // unbound to an interface, which the three addresses in the test rely on.
        tcp.interfaceName = nullptr;
    }
};

TEST_F(PairedOnEveryAddress, PairVerifyAndReadOverBothFamilies) {
    const bool hasIPv6 = hk::test::HasIPv6Loopback();
    // The last address is IPv4 written in IPv6 form: the client uses an IPv6 address, yet the
    // traffic travels as IPv4. It covers a peer whose address family and address text disagree.
    // Each address runs a full pair-verify and an encrypted read, not just a connect.
    for (const char* address : {"::1", "127.0.0.1", "::ffff:127.0.0.1"}) {
        // A host without IPv6 (some containers) still serves its IPv4 peers.
        if (!hasIPv6 && std::string(address) == "::1") continue;
        HAPTestClient client(address, port);
        ASSERT_TRUE(client.connected()) << address;
        ASSERT_TRUE(client.PairVerify(admin)) << address;
        TestResponse r;
        ASSERT_TRUE(client.Call("GET", "/accessories", "", &r)) << address;
        EXPECT_EQ(r.status, 200) << address;
        EXPECT_NE(r.body.find("\"accessories\""), std::string::npos) << address;
    }
    // The skip comes after the loop, so the IPv4 addresses have been tested by then. A host
    // without ::1 is reported as skipped instead of passed, which keeps the reduced coverage
    // visible.
    if (!hasIPv6) GTEST_SKIP() << "this host has no ::1: IPv4 only";
}

// Checks which requests end the connection after their answer. Unverified peers get 470 for
// /accessories, so the status alone cannot show the rule; the closes column does. The last case is
// the control: the same plain HTTP/1.1 request without a closing condition must leave the
// connection open.
TEST_F(Paired, HTTPConnectionRules) {
    struct Case {
        const char* request;
        const char* status;
        bool closes;
    } cases[] = {
        {"GET /accessories HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 470", true},
        {"GET /accessories HTTP/1.0\r\n\r\n", "HTTP/1.1 470", true},
        {"CONNECT bridge:80 HTTP/1.1\r\nHost: bridge\r\n\r\n", "HTTP/1.1 400", true},
        {"GET /accessories HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "HTTP/1.1 400",
         true},
        {"GET /accessories HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", "HTTP/1.1 400", true},
        {"GET /accessories HTTP/1.1\r\n\r\n", "HTTP/1.1 470", false},
    };
    for (const Case& c : cases) {
        int fd = Connect();
        Send(fd, c.request);
        // ReadAll collects what arrives within 500 ms and adds "<closed>" when the server has
        // ended the connection. One string thus answers both questions: it must start with the
        // status line, and it holds the marker exactly when the case says so.
        std::string answer = ReadAll(fd, 500);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << answer;
        EXPECT_EQ(answer.find("<closed>") != std::string::npos, c.closes) << c.request << answer;
        close(fd);
    }
    // The same on a verified session, with a request after it that is not served.
    HAPTestClient client(port);
    ASSERT_TRUE(client.PairVerify(admin));
    TestResponse r;
    ASSERT_TRUE(
        client.CallText("GET /accessories HTTP/1.1\r\nConnection: close\r\n\r\n"
                        "GET /accessories HTTP/1.1\r\n\r\n",
                        &r));
    // Both requests went out together, so the second was already with the server when it answered
    // the first. Only one answer may come back: Connection: close ends the session after its own
    // response, even with more input waiting.
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(client.Read(&r, 500));
    EXPECT_TRUE(client.WaitClosed());
}

// The two limits are far apart on purpose. An idle connection must be gone after 1000 ms while a
// pair-setup lasts until 2500 ms, and the test looks at the pair-setup connection in the gap
// between them.
class ShortTimeouts : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions* options) override {
        options->unverifiedTimeoutMs = 1000;
        options->pairSetupTimeoutMs = 2500;
    }
};

// At the cap, idle connections make room for a controller; they are closed
// after the unverified time-out, a pair-setup in progress after its own.
TEST_F(ShortTimeouts, IdleConnectionsGiveWayAndTimeOut) {
    std::vector<int> idle;
    // These 63 connections and the pair-setup client make 64, which fills the table. The
    // controller that comes later is the 65th and needs somebody's place; idle[0], the first to
    // connect, is the one expected to lose it.
    for (int i = 0; i < 63; i++) idle.push_back(Connect());
    HAPTestClient setup(port);
    TestResponse r;
    ASSERT_TRUE(setup.SendRaw(HTTPRequestText(
        "POST", "/pair-setup", TLV8({{0x06, std::string(1, '\x01')}, {0x00, std::string(1, '\x00')}}))));
    ASSERT_TRUE(setup.Read(&r));
    ASSERT_EQ(r.TLVError(), 0);
    // Waiting for the count makes sure that the table is full before the controller connects.
    // Otherwise connections still in the listener's backlog could leave a free place and nobody
    // would have to go.
    ASSERT_TRUE(WaitUntil([] { return accepted.load() == 64; }));
    TestController admin = TestController::Make("AAAAAAAA-0000-0000-0000-000000000001");
    // The admin is stored only now because HAP refuses to start pair-setup on an accessory that is
    // already paired. The write runs on the server's loop, so it cannot overlap the server's own
    // use of the store.
    OnLoop([&] { StorePairing(&store, admin, kAdmin); });
    HAPTestClient controller(port);
    ASSERT_TRUE(controller.PairVerify(admin));
    ASSERT_TRUE(controller.Call("GET", "/accessories", "", &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ReadAll(idle[0], 100), "<closed>");  // the oldest made room
    // Reading for up to 2000 ms leaves room for the 1000 ms time-out. Index 0 is left out because
    // it was closed to make room and has been checked above.
    for (size_t i = 1; i < idle.size(); i++) EXPECT_EQ(ReadAll(idle[i], 2000), "<closed>") << i;
    // A poll with a zero wait reports data or a close that is already there and returns at once.
    // The result 0 means neither, so the pair-setup connection has outlived the idle ones. The
    // wait after it then covers the rest of its own 2500 ms.
    pollfd p{setup.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // still open after the unverified time-out
    EXPECT_TRUE(setup.WaitClosed(3000));
    for (int fd : idle) close(fd);
    // The verified session stays.
    ASSERT_TRUE(controller.Call("GET", "/accessories", "", &r));
    EXPECT_EQ(r.status, 200);
}

// A cap of four lets a test fill the table with a handful of clients and know exactly which
// connection should go next.
class FourSessions : public Paired {
protected:
    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        tcp.maxConcurrentTCPStreams = 4;
    }
};

// A verified session gives way at the cap only when no unverified connection
// can: then the one silent longest goes (its controller verifies again).
TEST_F(FourSessions, VerifiedSessionsGiveWayOnlyWhenNoUnverifiedOneCan) {
    std::vector<std::unique_ptr<HAPTestClient>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<HAPTestClient>(port));
        ASSERT_TRUE(clients.back()->PairVerify(admin));
    }
    int idle = Connect();
    // The idle connection has to be in the table before the next client arrives. With three
    // verified sessions and one idle connection the cap is reached, so the fifth connection forces
    // a choice, and the idle one must lose although it is the newest.
    ASSERT_TRUE(WaitUntil([] { return accepted.load() == 4; }));
    clients.push_back(std::make_unique<HAPTestClient>(port));
    EXPECT_EQ(ReadAll(idle, 1000), "<closed>");  // the unverified one went
    close(idle);
    ASSERT_TRUE(clients.back()->PairVerify(admin));
    // Four verified sessions; all but the first are heard from again.
    for (size_t i = 1; i < clients.size(); i++) {
        TestResponse r;
        ASSERT_TRUE(clients[i]->Call("GET", "/accessories", "", &r));
    }
    int extra = Connect();
    EXPECT_TRUE(clients[0]->WaitClosed());
    Send(extra, "GET /accessories HTTP/1.1\r\n\r\n");
    // The 470 shows that the newcomer really got the place that client 0 gave up: it is connected
    // and answered, though not verified. The loop after it shows that just one session was
    // sacrificed.
    EXPECT_EQ(ReadAll(extra, 500).rfind("HTTP/1.1 470", 0), 0u);
    close(extra);
    for (size_t i = 1; i < clients.size(); i++) {
        TestResponse r;
        ASSERT_TRUE(clients[i]->Call("GET", "/accessories", "", &r)) << i;
        EXPECT_EQ(r.status, 200);
    }
}

TEST_F(Paired, UnverifiedConnectionsAreCountedNotLogged) {
    hk::test::ClearLogFile();
    for (int i = 0; i < 1000; i++) {
        // Each connection is closed without sending a byte. At i = 31 the loop waits until at
        // least 32 have been accepted, then again at 63, 95 and so on, so no more than 32 are
        // outstanding at a time.
        close(Connect());
        // Paced, so that the backlog never overflows (a dropped SYN waits a second).
        if (i % 32 == 31) WaitUntil([i] { return accepted.load() > i; });
    }
    ASSERT_TRUE(WaitUntil([] { return invalidated.load() == 1000; }));
    ASSERT_TRUE(WaitUntil(
        [] { return hk::test::ReadLogFile().find("unverified connections closed") != std::string::npos; }));
    std::string log = hk::test::ReadLogFile();
    // The log was cleared at the start, so a thousand connections may leave three lines at most.
    // The limit is not exactly one because the summary may be written more than once while the
    // connections are still coming in.
    EXPECT_LE(CountLines(log), 3u) << log.substr(0, 2000);
    EXPECT_GE(CountLines(log, "unverified connections closed"), 1u);
    // Verified sessions keep their lines.
    HAPTestClient client(port);
    ASSERT_TRUE(client.PairVerify(admin));
    EXPECT_TRUE(
        WaitUntil([] { return hk::test::ReadLogFile().find("Verifying -> Verified") != std::string::npos; }));
}

// Eight peers send pipelined requests and never read an answer. If the server queued every
// response, its output would grow with the input; it has to stop taking requests while a peer's
// output is stuck, and still keep those sessions and serve others.
TEST_F(Paired, APeerThatDoesNotReadCannotGrowMemory) {
    // VmHWM is the highest resident size the process has had, in KiB. It does not fall when memory
    // is freed, so even a short spike between two readings shows. Where the line is not found both
    // readings are 0 and the difference is 0 too.
    auto peakKiB = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    std::string block;
    while (block.size() < 64 * 1024) block += "GET /accessories HTTP/1.1\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
        fds.push_back(Connect());
        // The peers do not read, so the server eventually stops reading as well and the socket
        // buffers fill. A blocking send would then hang the test; a non-blocking one fails at once
        // and the loop moves on to the next peer.
        fcntl(fds.back(), F_SETFL, O_NONBLOCK);
    }
    long before = peakKiB();
    std::vector<size_t> sent(fds.size(), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        bool any = false;
        for (size_t i = 0; i < fds.size(); i++) {
            // Each peer stops after about 2 MiB, which makes up to 16 MiB of requests from eight
            // peers. The allowed growth of 8 MiB is below that, so holding all of the input would
            // break the limit, let alone holding the much larger answers.
            if (sent[i] >= 2 * 1024 * 1024) continue;
            ssize_t n = send(fds[i], block.data(), block.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
                any = true;
            }
        }
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every flooding session is still open, with little waiting to be sent.
    size_t open = 0, maxUnsent = 0;
    EXPECT_TRUE(WaitUntil([&] {
        OnLoop([&] { open = Impl()->sessions.size(); });
        return open == fds.size();
    }));
    // The sessions belong to the server's loop, so they are inspected there. The count is taken
    // again in the same call as the buffers, so that both describe one moment. What waits is
    // outbound without the first outboundSent bytes, which have already gone out.
    OnLoop([&] {
        open = Impl()->sessions.size();
        for (HAPSession* session : Impl()->sessions) {
            maxUnsent = std::max(maxUnsent, session->outbound.size() - session->outboundSent);
        }
    });
    EXPECT_EQ(open, fds.size());
    EXPECT_LT(maxUnsent, 256u * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep and shadow freed memory
    EXPECT_LT(peakKiB() - before, 8 * 1024) << "peak RSS grew from " << before << " KiB";
#else
    (void)before;
#endif
    // Others are served meanwhile.
    HAPTestClient other(port);
    TestResponse r;
    ASSERT_TRUE(other.Call("GET", "/accessories", "", &r));
    EXPECT_EQ(r.status, 470);
    for (int fd : fds) close(fd);
}

// Configure runs before the server is created, so the record is blocked from the first attempt on.
// Only 90.02 is affected: the server still starts with its identity, and the failure appears when
// an attempt is to be counted.
class UnstorableCounter : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override { BlockRecord(kv, "90.02"); }
};

// The counter cannot be stored: the next attempt is refused, and so is the
// right code after it, with one line for both.
TEST_F(UnstorableCounter, TheLimitFailsClosed) {
    hk::test::ClearLogFile();
    TestController c = TestController::Make("CCCCCCCC-0000-0000-0000-000000000003");
    // Each attempt uses a temporary client and so a connection of its own. PairSetup returns the
    // TLV error, with 0 for success. MaxTries on the first wrong code shows that the attempt was
    // refused because it could not be counted, not because of the code.
    EXPECT_EQ(HAPTestClient(port).PairSetup("111-22-333", c), kHAPPairingTLVError_MaxTries);
    EXPECT_EQ(HAPTestClient(port).PairSetup(kTestSetupCode, c), kHAPPairingTLVError_MaxTries);
    EXPECT_TRUE(PairingIds(&store).empty());
    const std::vector<std::string> lines = hk::test::LogTexts("HAP");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Pair-setup refused: the count of failed attempts cannot be stored; refused until "
                         "the next start"),
              1);
}

// The record exists but holds three bytes that are no count. Treating it like an absent record
// would start again from zero and lift the limit, so even the right code has to be refused.
class DamagedCounter : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override {
        mkdir(kv.c_str(), 0700);
        ASSERT_TRUE(hk::test::WriteWholeFile(kv + "/90.02", "abc"));  // present, cannot be read as a count
    }
};

TEST_F(DamagedCounter, CountsAsTheLimit) {
    TestController c = TestController::Make("CCCCCCCC-0000-0000-0000-000000000003");
    EXPECT_EQ(HAPTestClient(port).PairSetup(kTestSetupCode, c), kHAPPairingTLVError_MaxTries);
}

class PairingStoreFull : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override { BlockRecord(kv, "A0.00"); }
};

// The code is right, so the exchange gets as far as M5, where the pairing has to be stored, and
// fails there. The error must be Unknown, because Authentication would tell the user that the code
// was wrong. The second attempt shows that a wrong code still gets that answer.
TEST_F(PairingStoreFull, AStorageFailureAtM5IsUnknown) {
    TestController c = TestController::Make("CCCCCCCC-0000-0000-0000-000000000003");
    EXPECT_EQ(HAPTestClient(port).PairSetup(kTestSetupCode, c), kHAPPairingTLVError_Unknown);
    // A wrong code before does not count against the right one.
    EXPECT_EQ(HAPTestClient(port).PairSetup("111-22-333", c), kHAPPairingTLVError_Authentication);
}

// A float with a step and a writable characteristic without a write handler.
class WritableRecords : public Paired {
protected:
    // The handlers are lambdas without captures because the callbacks are plain function pointers,
    // so they can reach only static data. It is atomic because the handlers run on the server's
    // loop while the test thread resets and reads it.
    static inline std::atomic<float> written{0};
    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        target.format = kHAPCharacteristicFormat_Float;
        target.iid = 10;
        target.characteristicType = &kHAPCharacteristicType_TargetTemperature;
        target.properties = {true, true, true, false, {false}};
        target.constraints = {10, 38, 0.5f};
        target.callbacks.handleRead = [](HAPAccessoryServer*, const HAPFloatCharacteristicReadRequest*,
                                         float* v, void*) {
            *v = written;
            return kHAPError_None;
        };
        target.callbacks.handleWrite = [](HAPAccessoryServer*, const HAPFloatCharacteristicWriteRequest*,
                                          float v, void*) {
            written = v;
            return kHAPError_None;
        };
        // No write handler is set for this one although its properties make it writable. That
        // mismatch is the subject of the test: it should bring a log line at the start and an
        // error for a write.
        on.format = kHAPCharacteristicFormat_Bool;
        on.iid = 11;
        on.characteristicType = &kHAPCharacteristicType_On;
        on.properties = {true, true, true, false, {false}};
        on.callbacks.handleRead = [](HAPAccessoryServer*, const HAPBoolCharacteristicReadRequest*, bool* v,
                                     void*) {
            *v = false;
            return kHAPError_None;
        };
        // The array has three places for two characteristics; the last stays null and ends the
        // list, as in bridgeServices. The server keeps pointers to these objects, so they are
        // members of the fixture and not locals of Configure.
        chars[0] = reinterpret_cast<const HAPCharacteristic*>(&target);
        chars[1] = reinterpret_cast<const HAPCharacteristic*>(&on);
        service = {9, &kHAPServiceType_Thermostat, "t", nullptr, {true, false}, nullptr, chars};
        bridgeServices[0] = &service;
        bridge.services = bridgeServices;
        hk::test::ClearLogFile();
    }
    HAPFloatCharacteristic target{};
    HAPBoolCharacteristic on{};
    const HAPCharacteristic* chars[3] = {};
    HAPService service{};
    const HAPService* bridgeServices[2] = {};
};

TEST_F(WritableRecords, FloatsFollowTheStepAndWritesNeedAHandler) {
    EXPECT_NE(hk::test::ReadLogFile().find("1.11 is writable but has no write handler"), std::string::npos);
    HAPTestClient client(port);
    ASSERT_TRUE(client.PairVerify(admin));
    // Values snap to the nearest step counted from the minimum of 10. For 21.3 that is (21.3 - 10)
    // / 0.5 = 22.6, rounded to 23 steps, giving 21.5; 21.2 is 22.4 steps, rounded to 22, giving
    // 21.0. Values outside 10 to 38 are refused, not clamped to the nearest limit.
    struct Case {
        const char* value;
        float expected;  // NAN: refused
    } cases[] = {{"21.3", 21.5f}, {"21.2", 21.0f}, {"37.9", 38.0f},
                 {"10", 10.0f},   {"38.3", NAN},   {"9.7", NAN}};
    for (const Case& c : cases) {
        // No accepted case expects -1, so a value left over from the case before cannot pass for a
        // new write. The exact comparison below works because multiples of 0.5 have an exact float
        // representation.
        written = -1;
        TestResponse r;
        ASSERT_TRUE(client.Call(
            "PUT", "/characteristics",
            std::string("{\"characteristics\":[{\"aid\":1,\"iid\":10,\"value\":") + c.value + "}]}", &r));
        if (std::isnan(c.expected)) {
            // A refused item comes back as 207 with a status of its own in the body, while a write
            // that succeeds completely gives 204 without a body. The request as a whole is still
            // valid HTTP in both cases.
            EXPECT_EQ(r.status, 207) << c.value;
            EXPECT_NE(r.body.find("-70410"), std::string::npos) << c.value;
        } else {
            EXPECT_EQ(r.status, 204) << c.value;
            EXPECT_EQ(written, c.expected) << c.value;
        }
    }
    TestResponse r;
    ASSERT_TRUE(client.Call("PUT", "/characteristics",
                            "{\"characteristics\":[{\"aid\":1,\"iid\":11,\"value\":true}]}", &r));
    EXPECT_EQ(r.status, 207);
    EXPECT_NE(r.body.find("\"status\":-70404"), std::string::npos) << r.body;
}

// Pairings left without an admin (a removal of the last admin cut short) are
// cleared when the server is created, and pair-setup works again.
class NoAdminLeft : public LiveServerTest {
protected:
    // Both pairings are stored with permissions 0, so neither controller is an admin and nobody
    // could add or remove pairings. The log is cleared last, so the single line that the test
    // counts comes from the creation of the server.
    void Configure(HAPAccessoryServerOptions*) override {
        StorePairing(&store, TestController::Make("11111111-0000-0000-0000-000000000001"), 0);
        StorePairing(&store, TestController::Make("22222222-0000-0000-0000-000000000002"), 0);
        hk::test::ClearLogFile();
    }
};

TEST_F(NoAdminLeft, PairingsAreClearedAtStart) {
    EXPECT_TRUE(PairingIds(&store).empty());
    EXPECT_EQ(CountLines(hk::test::ReadLogFile(), "without an admin"), 1u);
    EXPECT_FALSE(HAPAccessoryServerIsPaired(&server));
    TestController c = TestController::Make("CCCCCCCC-0000-0000-0000-000000000003");
    EXPECT_EQ(HAPTestClient(port).PairSetup(kTestSetupCode, c), 0);
    EXPECT_EQ(PairingIds(&store), std::vector<std::string>{c.id});
}

// A damaged identity record: one error line, a new identity, no pairings,
// and pair-setup works with the new identity.
TEST(DamagedIdentity, NewIdentityWithoutTheOldPairings) {
    // Either record alone is damaged in turn, each in a fresh bed. No server runs here; the
    // identity is loaded directly. Both cases must replace the whole identity: the public key
    // changes even when only 90.00 was cut.
    for (const char* record : {"90.00", "90.01"}) {
        hk::test::ServerBed bed;
        bed.InitBed("Identity", nullptr);
        StorePairing(&bed.store, TestController::Make("AAAAAAAA-0000-0000-0000-000000000001"), kAdmin);
        hap::Identity first;
        ASSERT_TRUE(hap::LoadOrCreateIdentity(&bed.store, &first));
        std::string path = bed.kv + "/" + record;
        ASSERT_EQ(truncate(path.c_str(), 3), 0);
        hk::test::ClearLogFile();
        hap::Identity second;
        ASSERT_TRUE(hap::LoadOrCreateIdentity(&bed.store, &second)) << record;
        std::string log = hk::test::ReadLogFile();
        EXPECT_EQ(CountLines(log), 1u) << log;
        EXPECT_NE(log.find("damaged"), std::string::npos) << log;
        EXPECT_TRUE(PairingIds(&bed.store).empty()) << record;
        EXPECT_NE(std::memcmp(first.publicKey, second.publicKey, 32), 0) << record;
        // The cut record is whole again: 6 bytes for 90.00 and 32 for 90.01, no longer the 3 left
        // by truncate. The third load then proves that the new identity was stored, since an
        // identity held only in memory would differ on the next start.
        EXPECT_EQ(hk::test::ReadWholeFile(path).size(), std::string(record) == "90.00" ? 6u : 32u);
        // Loaded again unchanged.
        hap::Identity third;
        ASSERT_TRUE(hap::LoadOrCreateIdentity(&bed.store, &third));
        EXPECT_EQ(third.deviceIdText, second.deviceIdText);
        HAPPlatformRunLoopRelease();
    }
}

// Here 90.01 loses just one of its 32 bytes, so a nearly complete record has to count as damaged
// too. The truncate works only on an existing file, so the identity must already be in the store
// when Configure runs.
class DamagedIdentityServer : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override {
        StorePairing(&store, TestController::Make("AAAAAAAA-0000-0000-0000-000000000001"), kAdmin);
        ASSERT_EQ(truncate((kv + "/90.01").c_str(), 31), 0);
    }
};

// The same damage seen from outside: the old admin's pairing is gone, so the server reports itself
// unpaired. Verifying after pair-setup shows that the new key pair is complete and used by both
// handshakes.
TEST_F(DamagedIdentityServer, PairsAgain) {
    EXPECT_FALSE(HAPAccessoryServerIsPaired(&server));
    TestController c = TestController::Make("CCCCCCCC-0000-0000-0000-000000000003");
    EXPECT_EQ(HAPTestClient(port).PairSetup(kTestSetupCode, c), 0);
    HAPTestClient client(port);
    EXPECT_TRUE(client.PairVerify(c));
}

// Without a stored identity there is no server: it would pair with an empty
// ID and a zero key.
TEST(ServerCreate, FailsWithoutAnIdentity) {
    // Two ways to have no identity: a new one cannot be written because its temporary path is
    // taken, or the store cannot be used because a plain file stands where its folder belongs.
    struct Case {
        const char* what;
        std::function<void(const std::string& kv)> prepare;
    } cases[] = {
        {"cannot be stored", [](const std::string& kv) { BlockRecord(kv, "90.00"); }},
        {"cannot be read",
         [](const std::string& kv) { ASSERT_TRUE(hk::test::WriteWholeFile(kv, "a file")); }},
    };
    for (const Case& c : cases) {
        hk::test::ServerBed bed;
        bed.InitBed("NoIdentity", nullptr);
        c.prepare(bed.kv);
        HAPAccessoryServerOptions options{};
        EXPECT_EQ(HAPAccessoryServerCreate(&bed.server, &options, &bed.platform, nullptr, nullptr),
                  kHAPError_Unknown)
            << c.what;
        // Starting after a failed creation must do nothing: the state stays idle and the listener
        // port stays 0. Releasing such a server has to work as well, because callers clean up the
        // same way after success and failure.
        HAPAccessoryServerStartBridge(&bed.server, &bed.bridge, bed.none, false);
        EXPECT_EQ(HAPAccessoryServerGetState(&bed.server), kHAPAccessoryServerState_Idle) << c.what;
        EXPECT_EQ(HAPPlatformTCPStreamManagerGetListenerPort(&bed.tcp), 0) << c.what;
        HAPAccessoryServerRelease(&bed.server);
        HAPPlatformRunLoopRelease();
    }
}

// Out of descriptors, a pending connection is accepted and closed at once
// instead of spinning the loop on a listener that stays readable.
TEST_F(Paired, OutOfDescriptorsTheLoopDoesNotSpin) {
    // The socket is made before the limit drops, since none could be created afterwards.
    // Connecting needs no further descriptor on this side, and the kernel completes it from the
    // listener's backlog before the server has accepted anything.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, which is the starting point for the new limit. With
    // lowestFree at 20, for example, the limit is 28 and only numbers 20 to 27 could still be
    // handed out. The fillers then take what is left, for the server too, as it shares the
    // process.
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // This clock adds up the CPU time of all threads in the process, so it includes the server's
    // loop while the test thread sleeps. A spinning loop would use close to 500 ms in the half
    // second; an idle one uses almost nothing, and 250 lies between them.
    auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
    };
    pollfd p{client, POLLIN, 0};
    bool closed = poll(&p, 1, 2000) == 1;
    char byte;
    closed = closed && recv(client, &byte, 1, 0) <= 0;
    double start = cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double used = cpuMs() - start;
    // The descriptors and the limit are restored before the results are checked, so that reporting
    // a failure and the connection that follows have descriptors to use.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    close(client);
    EXPECT_TRUE(closed);
    EXPECT_LT(used, 250.0) << "CPU milliseconds in half a second";
    // Served again once descriptors are free.
    int fd = Connect();
    Send(fd, "GET /accessories HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(fd, 1000).rfind("HTTP/1.1 470", 0), 0u);
    close(fd);
}

TEST(ServerStart, SessionsStayWellUnderTheDescriptorLimit) {
    hk::test::ServerBed bed;
    bed.InitBed("Limit", nullptr);
    HAPAccessoryServerOptions options{};
    ASSERT_EQ(HAPAccessoryServerCreate(&bed.server, &options, &bed.platform, nullptr, nullptr),
              kHAPError_None);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is low only while the bridge starts and is back to normal when MaxSessions is
    // read, so the cap must have been settled at the start. With 40 descriptors it is 20, which
    // leaves the other 20 to files, the listener and the rest of the process.
    low.rlim_cur = 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    HAPAccessoryServerStartBridge(&bed.server, &bed.bridge, bed.none, false);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(static_cast<hap::Server*>(bed.server.impl)->MaxSessions(), 20u);
    HAPAccessoryServerRelease(&bed.server);
    HAPPlatformRunLoopRelease();
}

// Pair-verify while about 1000 new connections a second arrive and are held
// open (far past the session cap), from another address and from the
// controller's own: the controller pauses 400 ms between M2 and M3, and its
// handshake is never the connection pushed out.
TEST_F(Paired, PairVerifySurvivesAConnectionFlood) {
    for (const char* floodSource : {"127.0.0.2", "127.0.0.1"}) {
        const int invalidatedBefore = invalidated.load();
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        // The flood keeps the newest 256 connections open and closes the oldest beyond that, which
        // bounds its own descriptors. It ends on the stop flag, after 30000 rounds or after 30
        // seconds, so the join below cannot wait forever.
        std::thread flood([&] {
            std::deque<int> held;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (int n = 0; n < 30000 && !stop.load() && std::chrono::steady_clock::now() < end; n++) {
                int fd = hk::test::ConnectFromLoopback(port, floodSource, true);
                if (fd >= 0) held.push_back(fd);
                if (held.size() > 256) {
                    close(held.front());
                    held.pop_front();
                }
                opened++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the flood's pace
            }
            for (int fd : held) close(fd);
        });
        // The attempts start only when the flood is well under way and sessions have begun to end.
        // The counter is compared with its value before this round because it carries on from the
        // first address to the second.
        bool flooding =
            WaitUntil([&] { return opened.load() >= 200 && invalidated.load() > invalidatedBefore; });
        int verified = 0, pausesUnderFlood = 0;
        for (int attempt = 0; flooding && attempt < 5; attempt++) {
            HAPTestClient client(port);
            std::string m3 = client.PairVerifyStart(admin);
            // Until the join, failures are noted with EXPECT and not ASSERT. An ASSERT would
            // return from the test while the thread is still joinable, and destroying such a
            // thread terminates the whole process.
            EXPECT_FALSE(m3.empty()) << floodSource << " " << attempt;
            const int pushedBefore = invalidated.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a slow controller
            // The table was full and connections were pushed out while the
            // handshake waited.
            pausesUnderFlood += invalidated.load() > pushedBefore;
            TestResponse r;
            if (!m3.empty() && client.SendRaw(m3) && client.PairVerifyFinish() &&
                client.Call("GET", "/accessories", "", &r) && r.status == 200) {
                verified++;
            }
        }
        stop = true;
        flood.join();
        EXPECT_TRUE(flooding) << floodSource;
        EXPECT_EQ(verified, 5) << floodSource;
        EXPECT_EQ(pausesUnderFlood, 5) << "the flood went past the cap, from " << floodSource;
    }
}

// At the cap, handshakes under way and a verified session keep their places
// against a new connection from the handshakes' own address: it is refused.
// A verified session never goes while an unverified connection holds a place.
TEST_F(FourSessions, HandshakesUnderWayAreNotPushedOut) {
    std::vector<std::unique_ptr<HAPTestClient>> clients;
    std::vector<std::string> m3s;
    clients.push_back(std::make_unique<HAPTestClient>(port));
    ASSERT_TRUE(clients.back()->PairVerify(admin));
    for (int i = 0; i < 3; i++) {
        clients.push_back(std::make_unique<HAPTestClient>(port));
        m3s.push_back(clients.back()->PairVerifyStart(admin));
        ASSERT_FALSE(m3s.back().empty());
    }
    // One verified session and three handshakes fill the four places, and none of them may go. The
    // newcomer is therefore closed without becoming a session, which is why the invalidated count
    // is still 0 further down.
    int refused = Connect();
    EXPECT_EQ(ReadAll(refused, 1000), "<closed>");
    close(refused);
    TestResponse r;
    ASSERT_TRUE(clients[0]->Call("GET", "/accessories", "", &r));  // the verified session stayed
    EXPECT_EQ(r.status, 200);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(clients[i + 1]->SendRaw(m3s[i]));
        EXPECT_TRUE(clients[i + 1]->PairVerifyFinish()) << i;
    }
    EXPECT_EQ(invalidated.load(), 0);
    // An idle connection gives way to a controller.
    for (auto& c : clients) c.reset();
    // All four sessions must be gone before the idle connections arrive, or those would compete
    // with the old ones. The accepted count then goes from 4 to 8, again without the refused
    // connection, and the controller finds a table full of idle peers.
    ASSERT_TRUE(WaitUntil([] { return invalidated.load() == 4; }));  // the refused one never was a session
    std::vector<int> idle;
    for (int i = 0; i < 4; i++) idle.push_back(Connect());
    ASSERT_TRUE(WaitUntil([] { return accepted.load() == 8; }));
    HAPTestClient controller(port);
    EXPECT_TRUE(controller.PairVerify(admin));
    EXPECT_EQ(ReadAll(idle[0], 1000), "<closed>");  // the one idle longest
    for (int fd : idle) close(fd);
}

// Remove Pairing names the pairing: without an identifier it is an error and
// nothing goes; an identifier that is not paired removes nothing and succeeds.
TEST_F(Paired, RemovePairingNeedsAnIdentifier) {
    TestController other = TestController::Make("BBBBBBBB-0000-0000-0000-000000000002");
    OnLoop([&] { StorePairing(&store, other, 0); });
    HAPTestClient client(port);
    ASSERT_TRUE(client.PairVerify(admin));
    const std::string head = TLV8({{0x06, std::string(1, '\x01')}, {0x00, std::string(1, '\x04')}});
    // The cases are an absent identifier, an empty one and one that is well formed but not paired.
    // Errors travel inside the TLV body, so the HTTP status is 200 each time and only TLVError
    // tells the cases apart.
    struct Case {
        std::string body;
        uint8_t error;
    } cases[] = {
        {head, 0x01},
        {head + TLV8({{0x01, ""}}), 0x01},
        {head + TLV8({{0x01, "CCCCCCCC-0000-0000-0000-000000000003"}}), 0},
    };
    for (const Case& c : cases) {
        TestResponse r;
        ASSERT_TRUE(client.Call("POST", "/pairings", c.body, &r, "application/pairing+tlv8"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.TLVError(), c.error) << c.body.size();
        std::vector<std::string> ids = PairingIds(&store);
        // The store promises no order here, so the identifiers are sorted first. The expected list
        // is written in sorted order as well, which holds as long as the admin's identifier sorts
        // before the one starting with B.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{admin.id, other.id}));
    }
}

// The DNS-SD instance name: the bridge name cut to a DNS label's 63 bytes,
// without spaces at either end.
class AnnouncedName : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override {
        hk::test::FakeClient::Instance() = &fake;
        sd.client = &fake;
    }
    // The base class takes the server down first, while the fake is still registered, because
    // stopping withdraws the announcement through it. Clearing the pointer earlier would leave the
    // server without its client during the shutdown.
    void TearDown() override {
        LiveServerTest::TearDown();
        hk::test::FakeClient::Instance() = nullptr;
    }
    hk::test::FakeClient fake;
};

TEST_F(AnnouncedName, IsCutAndTrimmed) {
    ASSERT_TRUE(WaitUntil([&] { return fake.NumAttempts() == 1; }));
    EXPECT_EQ(fake.Attempts()[0].name, "Robust");
    EXPECT_EQ(fake.Attempts()[0].port, port);
    const std::string sixty = "Quenbox Home Wohnzimmer Erdgeschoss und Garten mit Terrasse 1";  // 61 bytes
    ASSERT_EQ(sixty.size(), 61u);
    // The cut comes before the trim. In the first case 61 bytes and the X make 62, byte 63 is a
    // space, and trimming it leaves 62 bytes. In the second case two spaces go and 61 bytes
    // remain. A name of spaces alone trims to nothing and becomes "Bridge".
    const struct {
        std::string bridgeName;
        std::string announced;
    } cases[] = {
        {sixty + "X Haus Nord 72", sixty + "X"},  // byte 63 is a space
        {sixty + "  Haus Nord 72", sixty},        // bytes 62 and 63 are spaces
        {"  Quenbox Home  ", "Quenbox Home"},
        {"   ", "Bridge"},
    };
    size_t attempts = 1;
    for (const auto& c : cases) {
        // Stop, rename and start run as one step on the loop, so the server never sees the name
        // change while it is announced. The bridge keeps only a pointer to the text, so the string
        // must live as long as the bridge uses it.
        OnLoop([&] {
            HAPAccessoryServerStop(&server);
            bridge.name = c.bridgeName.c_str();
            HAPAccessoryServerStartBridge(&server, &bridge, none, false);
        });
        attempts++;
        ASSERT_TRUE(WaitUntil([&] { return fake.NumAttempts() == attempts; }));
        EXPECT_EQ(fake.Attempts().back().name, c.announced) << c.bridgeName;
    }
    // Four restarts withdraw four announcements: the original one and those of the first three
    // cases. The last is still active at this point.
    EXPECT_EQ(fake.withdrawn.load(), 4);
    // The name still points into cases, which is destroyed when the test body ends, while the
    // server runs on until TearDown. A string literal stays valid until then.
    OnLoop([&] { bridge.name = "Robust"; });
}

// Another bridge of the same name on the same daemon: announced at once as
// "Robust #2" on the same port.
TEST_F(AnnouncedName, ATakenNameGetsTheNextNumber) {
    ASSERT_TRUE(WaitUntil([&] { return fake.NumAttempts() == 1; }));
    OnLoop([&] {
        HAPAccessoryServerStop(&server);
        // The name becomes taken only after the first start has been announced, so attempt 0 is
        // the undisturbed one. The restart adds two more: attempt 1 meets the conflict and attempt
        // 2 carries the number, which is why the test waits for three.
        fake.takenNames = {"Robust"};
        HAPAccessoryServerStartBridge(&server, &bridge, none, false);
    });
    ASSERT_TRUE(WaitUntil([&] { return fake.NumAttempts() == 3; }));
    EXPECT_EQ(fake.Attempts()[1].name, "Robust");
    EXPECT_EQ(fake.Attempts()[2].name, "Robust #2");
    EXPECT_EQ(fake.Attempts()[2].port, port);
    EXPECT_NE(hk::test::ReadLogFile().find("DNS-SD registered as Robust #2"), std::string::npos)
        << hk::test::ReadLogFile();
}

}  // namespace
