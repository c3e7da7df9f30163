// The live server against misbehaving peers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAP.h"
#include "hap/server/HAPServer.h"
#include "support/TestRoot.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::LiveServerTest;
using hk::test::ServerBed;
using hk::test::WaitUntil;

std::atomic<int> g_identified{0};

HAPError Identify(HAPAccessoryServer*, const HAPAccessoryIdentifyRequest*, void*) {
    g_identified++;
    return kHAPError_None;
}

class LiveServer : public LiveServerTest {
protected:
    void SetUp() override {
        bridge.callbacks.identify = Identify;
        LiveServerTest::SetUp();
    }
};

TEST_F(LiveServer, GarbageAndOversizeBodiesCloseTheSessionOnly) {
    int garbage = Connect();
    Send(garbage, std::string("\x16\x03\x01\x00\x10garbage\r\n\r\n", 16));
    std::string answer = ReadAll(garbage);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("<closed>"), std::string::npos);
    close(garbage);

    int big = Connect();
    Send(big, "POST /pair-setup HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + std::string(1000, 'x'));
    answer = ReadAll(big);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("<closed>"), std::string::npos);
    close(big);

    // A TLV with a length past its end is answered with a pairing error.
    int tlv = Connect();
    Send(tlv, std::string("POST /pair-setup HTTP/1.1\r\nContent-Length: 4\r\n\r\n\x06\x05\x01\x00", 52));
    answer = ReadAll(tlv, 500);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(std::string("\x07\x01\x01", 3)), std::string::npos);

    // The server still serves: unverified requests get 470, identify works while unpaired.
    Send(tlv, "GET /accessories HTTP/1.1\r\n\r\n");
    answer = ReadAll(tlv, 500);
    EXPECT_EQ(answer.rfind("HTTP/1.1 470", 0), 0u) << answer;
    Send(tlv, "POST /identify HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    answer = ReadAll(tlv, 500);
    EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
    EXPECT_EQ(g_identified.load(), 1);
    close(tlv);
    // No DNS-SD daemon here: one line, and the server went on serving.
    EXPECT_NE(hk::test::ReadLogFile().find("DNS-SD"), std::string::npos);
}

TEST_F(LiveServer, SixtyFourSessionsAndOneMore) {
    std::vector<int> fds;
    for (int i = 0; i < 64; i++) fds.push_back(Connect());
    EXPECT_TRUE(WaitUntil([] { return accepted.load() == 64; }));
    // The 65th takes the place of the oldest unverified one.
    int extra = Connect();
    EXPECT_EQ(ReadAll(fds[0]), "<closed>");
    Send(extra, "GET /accessories HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(extra, 500).rfind("HTTP/1.1 470", 0), 0u);
    // The others still work.
    Send(fds[10], "GET /accessories HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAll(fds[10], 500).rfind("HTTP/1.1 470", 0), 0u);
    for (int fd : fds) close(fd);
    close(extra);
    EXPECT_TRUE(WaitUntil([] { return invalidated.load() == 65; }));
}

TEST(SessionQueue, APeerThatDoesNotReadIsClosed) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    hap::Server server;
    int invalidated = 0;
    server.context = &invalidated;
    server.callbacks.handleSessionInvalidate = [](HAPAccessoryServer*, HAPSession*, void* c) {
        ++*static_cast<int*>(c);
    };
    auto* session = new HAPSession();
    session->server = &server;
    session->fd = fds[0];
    server.sessions.push_back(session);
    std::string event(64 * 1024, 'e');
    for (int i = 0; i < 100 && !server.sessions.empty(); i++) hap::SendRaw(session, event);
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_EQ(invalidated, 1);
    hap::ReapClosedSessions(&server);
    close(fds[1]);
}

}  // namespace

namespace {

class ServerLife : public ::testing::Test, protected ServerBed {
protected:
    void SetUp() override {
        InitBed("Life", nullptr);
        HAPAccessoryServerOptions options{};
        HAPAccessoryServerCallbacks callbacks{[](HAPAccessoryServer*, void* c) { ++*static_cast<int*>(c); },
                                              nullptr, nullptr};
        HAPAccessoryServerCreate(&server, &options, &platform, &callbacks, &stateCallbacks);
    }
    void TearDown() override {
        HAPAccessoryServerRelease(&server);
        HAPPlatformRunLoopRelease();
    }
    // Runs what the loop has queued (the state callbacks).
    void Drain() {
        HAPPlatformRunLoopScheduleCallback([](void*, size_t) { HAPPlatformRunLoopStop(); }, nullptr, 0);
        HAPPlatformRunLoopRun();
    }
    uint16_t CN() {
        uint16_t cn = 0;
        EXPECT_EQ(HAPAccessoryServerGetCN(&store, &cn), kHAPError_None);
        return cn;
    }
    int stateCallbacks = 0;
};

TEST_F(ServerLife, StatesConfigurationNumberAndIdentity) {
    EXPECT_EQ(CN(), 1);  // nothing stored yet
    HAPAccessoryServerStartBridge(&server, &bridge, none, false);
    EXPECT_EQ(HAPAccessoryServerGetState(&server), kHAPAccessoryServerState_Running);  // before it returned
    EXPECT_EQ(stateCallbacks, 0);  // delivered from the loop
    Drain();
    EXPECT_EQ(stateCallbacks, 1);
    uint16_t firstPort = HAPPlatformTCPStreamManagerGetListenerPort(&tcp);
    EXPECT_NE(firstPort, 0);
    hk::test::ClearLogFile();
    HAPAccessoryServerStartBridge(&server, &bridge, none, true);  // not idle: a logged no-op
    EXPECT_NE(hk::test::ReadLogFile().find("not idle"), std::string::npos);
    EXPECT_EQ(CN(), 1);
    HAPAccessoryServerStop(&server);
    EXPECT_EQ(HAPAccessoryServerGetState(&server), kHAPAccessoryServerState_Idle);
    EXPECT_EQ(HAPPlatformTCPStreamManagerGetListenerPort(&tcp), 0);
    HAPAccessoryServerStartBridge(&server, &bridge, none, true);
    EXPECT_EQ(CN(), 2);
    HAPAccessoryServerStop(&server);
    const uint8_t top[2] = {0xFF, 0xFF};
    ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, 0x90, 0x20, top, 2), kHAPError_None);
    HAPAccessoryServerStartBridge(&server, &bridge, none, true);
    EXPECT_EQ(CN(), 1);  // wraps from 65535 to 1
    Drain();
    // The identity persists; deleting the folder renews it.
    std::string deviceId = hk::test::ReadWholeFile(kv + "/90.00");
    EXPECT_EQ(deviceId.size(), 6u);
    EXPECT_EQ(hk::test::ReadWholeFile(kv + "/90.01").size(), 32u);
    // Release of a running server stops it first.
}

// The port goes with the server's data: a new server on the same store, as
// after a process restart, listens where the last one did while that port is
// free; taken, the system chooses and the new port is kept; a configured port
// wins. On every address, so the socket is the one of both families.
TEST_F(ServerLife, ThePortIsKeptWithTheServersData) {
    auto listenAnew = [&](uint16_t configured) {
        HAPAccessoryServerRelease(&server);
        HAPPlatformTCPStreamManagerOptions options{nullptr, configured, 64};
        HAPPlatformTCPStreamManagerCreate(&tcp, &options);  // nothing of the last listener is left
        HAPAccessoryServerOptions serverOptions{};
        HAPAccessoryServerCallbacks callbacks{};
        EXPECT_EQ(HAPAccessoryServerCreate(&server, &serverOptions, &platform, &callbacks, nullptr),
                  kHAPError_None);
        HAPAccessoryServerStartBridge(&server, &bridge, none, false);
        uint16_t port = HAPPlatformTCPStreamManagerGetListenerPort(&tcp);
        EXPECT_NE(port, 0);
        return port;
    };
    const uint16_t first = listenAnew(0);
    EXPECT_EQ(listenAnew(0), first);
    EXPECT_EQ(listenAnew(0), first);

    // Another program holds it: a port the system chooses, kept from then on.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(first);
    HAPAccessoryServerStop(&server);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    const uint16_t second = listenAnew(0);
    EXPECT_NE(second, first);
    close(holder);
    EXPECT_EQ(listenAnew(0), second);

    // A configured port wins over the kept one, and is kept itself.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length), 0);
    close(probe);
    const uint16_t configured = ntohs(a.sin_port);
    EXPECT_EQ(listenAnew(configured), configured);
    EXPECT_EQ(listenAnew(0), configured);
}

TEST_F(ServerLife, TooManyBridgedAccessoriesAreCut) {
    std::vector<HAPAccessory> records(151);
    std::vector<const HAPAccessory*> list;
    for (size_t i = 0; i < records.size(); i++) {
        records[i].aid = i + 2;
        records[i].services = services;
        list.push_back(&records[i]);
    }
    list.push_back(nullptr);
    hk::test::ClearLogFile();
    HAPAccessoryServerStartBridge(&server, &bridge, list.data(), false);
    EXPECT_NE(hk::test::ReadLogFile().find("more than 149"), std::string::npos);
    EXPECT_EQ(static_cast<hap::Server*>(server.impl)->accessories.size(), 150u);
}

}  // namespace

namespace {

TEST(SessionCleanup, ClosesOnlyIdleSessions) {
    hap::Server server;
    HAPAccessoryServer api{&server};
    server.api = &api;
    int invalidated = 0;
    server.context = &invalidated;
    server.callbacks.handleSessionInvalidate = [](HAPAccessoryServer*, HAPSession*, void* c) {
        ++*static_cast<int*>(c);
    };
    int fds[2][2];
    uint64_t now = HAPPlatformClockGetCurrent();
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds[i]), 0);
        auto* session = new HAPSession();
        session->server = &server;
        session->fd = fds[i][0];
        session->lastActivityMs = i == 0 ? now - 91000 * 1000ull : now;
        server.sessions.push_back(session);
    }
    HAPSession* fresh = server.sessions[1];
    HAPAccessoryServerSessionCleanup(&api, 90000);
    ASSERT_EQ(server.sessions.size(), 1u);
    EXPECT_EQ(server.sessions[0], fresh);
    EXPECT_EQ(invalidated, 1);
    hap::CloseSession(fresh);
    hap::ReapClosedSessions(&server);
    for (auto& p : fds) close(p[1]);
}

}  // namespace
