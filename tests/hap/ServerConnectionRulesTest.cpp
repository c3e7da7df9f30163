// Who keeps a slot when the live server is full: loads from other loopback
// addresses (127.0.0.2, ...) against a paired controller on 127.0.0.1, and
// the TCP options of accepted connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAP.h"
#include "hap/crypto/HAPCrypto.h"
#include "hap/server/HAPServer.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/LoopbackPeer.h"
#include "tests/hap/PairedServer.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::ConnectFromLoopback;
using hk::test::HAPTestClient;
using hk::test::HTTPRequestText;
using hk::test::Paired;
using hk::test::TestResponse;
using hk::test::TLV8;
using hk::test::WaitUntil;

// Pair-verify M1 with a fresh key: what a peer sends to start a handshake.
std::string PairVerifyM1() {
    uint8_t secret[32], pub[32];
    HAPX25519GenerateKeyPair(secret, pub);
    return HTTPRequestText(
        "POST", "/pair-verify",
        TLV8({{0x06, std::string(1, '\x01')}, {0x03, std::string(reinterpret_cast<char*>(pub), 32)}}));
}

// Threads that load the server until the test ends (joined even when an
// assertion returns early).
class Loads {
public:
    ~Loads() { Stop(); }
    void Add(std::function<void(const std::atomic<bool>& stop)> load) {
        threads.emplace_back([this, load] { load(stop); });
    }
    void Stop() {
        stop = true;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// `count` connections from each of `sources`, each kept open; a connection
// the server closes is opened again (after `reopenPause`), and `onOpen` sends
// what the peer sends first.
void HoldConnections(uint16_t port, const std::vector<std::string>& sources, size_t count,
                     const std::atomic<bool>& stop, const std::function<void(int fd)>& onOpen,
                     std::atomic<int>* reopened = nullptr,
                     std::chrono::milliseconds reopenPause = std::chrono::milliseconds(0)) {
    std::vector<pollfd> fds(count * sources.size(), pollfd{-1, POLLIN, 0});
    auto open = [&](size_t i) {
        fds[i].fd = ConnectFromLoopback(port, sources[i % sources.size()].c_str());
        if (fds[i].fd >= 0) onOpen(fds[i].fd);
    };
    for (size_t i = 0; i < fds.size(); i++) open(i);
    while (!stop.load()) {
        if (poll(fds.data(), fds.size(), 20) < 0) break;
        for (size_t i = 0; i < fds.size(); i++) {
            pollfd& p = fds[i];
            if (stop.load()) break;
            if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            if (p.fd >= 0 && recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // M2: parked
            if (p.fd >= 0) close(p.fd);
            open(i);
            if (reopened) (*reopened)++;
            if (reopenPause.count()) std::this_thread::sleep_for(reopenPause);
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
}

// Addresses 127.0.<net>.1 to 127.0.<net>.<count>: hosts, or one host's many addresses.
std::vector<std::string> Hosts(int net, int count) {
    std::vector<std::string> hosts;
    for (int i = 1; i <= count; i++)
        hosts.push_back("127.0." + std::to_string(net) + "." + std::to_string(i));
    return hosts;
}

// About 1000 connections a second from `source`, sending nothing, the last
// 256 held open.
void Flood(uint16_t port, const char* source, const std::atomic<bool>& stop, std::atomic<int>* opened) {
    std::deque<int> held;
    while (!stop.load()) {
        int fd = ConnectFromLoopback(port, source, true);
        if (fd >= 0) held.push_back(fd);
        if (held.size() > 256) {
            close(held.front());
            held.pop_front();
        }
        (*opened)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : held) close(fd);
}

size_t Sessions(hap::Server* server, const std::function<bool(const HAPSession*)>& which) {
    size_t n = 0;
    hk::test::RunOnLoop([&] {
        n = static_cast<size_t>(std::count_if(server->sessions.begin(), server->sessions.end(), which));
    });
    return n;
}

TEST(PeerAddress, AnIPv4PeerIsOneAddressOnEitherSocket) {
    auto peer = [](const char* text) {
        sockaddr_storage s;
        socklen_t length = 0;
        EXPECT_TRUE(hk::test::SocketAddressOf(text, 0, &s, &length)) << text;
        return hap::PeerAddressOf(s, length);
    };
    EXPECT_TRUE(peer("::ffff:127.0.0.2") == peer("127.0.0.2"));
    EXPECT_EQ(peer("::ffff:192.168.1.20").family, AF_INET);
    EXPECT_TRUE(peer("127.0.0.2") != peer("127.0.0.3"));
    EXPECT_TRUE(peer("::1") != peer("0.0.0.1"));
    EXPECT_EQ(peer("::1").family, AF_INET6);
    EXPECT_TRUE(peer("fe80::1") == peer("fe80::1"));
    EXPECT_TRUE(peer("fe80::1") != peer("fe80::2"));
    // Anything else (or a cut address) is family 0.
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(hap::PeerAddressOf(local, sizeof(sockaddr_un)).family, 0);
    local.ss_family = AF_INET6;
    EXPECT_EQ(hap::PeerAddressOf(local, sizeof(sockaddr_in)).family, 0);
}

// A vanished peer is found by keepalive probes: 60 s idle, then 5 probes
// 10 s apart. The peer's address is taken at accept.
TEST_F(Paired, AcceptedConnectionsProbeForDeadPeers) {
    int fd = ConnectFromLoopback(port, "127.0.0.4");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([] { return accepted.load() == 1; }));
    int keepalive = 0, idle = 0, interval = 0, probes = 0;
    hap::PeerAddress peer;
    OnLoop([&] {
        ASSERT_EQ(Impl()->sessions.size(), 1u);
        int session = Impl()->sessions[0]->fd;
        peer = Impl()->sessions[0]->peer;
        socklen_t n = sizeof(int);
        getsockopt(session, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &n);
        getsockopt(session, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
        getsockopt(session, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
        getsockopt(session, IPPROTO_TCP, TCP_KEEPCNT, &probes, &n);
    });
    EXPECT_EQ(keepalive, 1);
    EXPECT_EQ(idle, 60);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(probes, 5);
    EXPECT_EQ(peer.family, AF_INET);
    EXPECT_EQ(std::memcmp(peer.bytes, "\x7f\x00\x00\x04", 4), 0);
    close(fd);
}

// A slow phone, silent for 200 ms in its handshake: true when it verifies and
// reads the accessories.
bool SlowControllerServed(uint16_t port, const hk::test::TestController& admin) {
    HAPTestClient controller(port);
    std::string m3 = controller.PairVerifyStart(admin);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TestResponse r;
    return !m3.empty() && controller.SendRaw(m3) && controller.PairVerifyFinish() &&
           controller.Call("GET", "/accessories", "", &r) && r.status == 200;
}

class ParkedHandshakes : public Paired {
protected:
    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        options->unverifiedTimeoutMs = 2000;  // parked ones time out and are opened again during the test
    }
};

// One host parks a handshake in every slot (M1 sent, M2 read, M3 never) and
// opens each again as it is closed: a paired controller elsewhere, slow
// between its pair-verify messages, still gets in every time.
TEST_F(ParkedHandshakes, OneAddressCannotLockControllersOut) {
    const std::string m1 = PairVerifyM1();
    std::atomic<int> reopened{0};
    Loads loads;
    loads.Add([&](const std::atomic<bool>& stop) {
        HoldConnections(
            port, {"127.0.0.2"}, 64, stop, [&](int fd) { send(fd, m1.data(), m1.size(), MSG_NOSIGNAL); },
            &reopened);
    });
    ASSERT_TRUE(WaitUntil([&] {
        return Sessions(Impl(),
                        [](const HAPSession* s) { return s->state == hap::SessionState::Verifying; }) == 64;
    }));
    int served = 0;
    for (int round = 0; round < 10; round++) served += SlowControllerServed(port, admin);
    const int reopenedDuringRounds = reopened.load();
    loads.Stop();
    EXPECT_EQ(served, 10);
    EXPECT_GE(reopenedDuringRounds, 10) << "each round pushed out a parked handshake, opened again";
}

// Verified sessions from one address, held open and then silent.
std::vector<std::unique_ptr<HAPTestClient>> SilentVerifiedSessions(uint16_t port, size_t count,
                                                                   const hk::test::TestController& admin) {
    std::vector<std::unique_ptr<HAPTestClient>> sessions;
    for (size_t i = 0; i < count; i++) {
        sessions.push_back(std::make_unique<HAPTestClient>(port, "127.0.0.3"));
        EXPECT_TRUE(sessions.back()->PairVerify(admin)) << i;
    }
    return sessions;
}

// Each still has its session.
void ExpectServed(const std::vector<std::unique_ptr<HAPTestClient>>& sessions) {
    for (size_t i = 0; i < sessions.size(); i++) {
        TestResponse r;
        EXPECT_TRUE(sessions[i]->Call("GET", "/accessories", "", &r) && r.status == 200)
            << "verified session " << i << " was pushed off";
    }
}

// One host with 16 addresses parks four handshakes from each, opening each
// again as soon as it is closed, while 8 controllers sit verified and silent:
// a controller from elsewhere gets in every round, and none of the 8 loses
// its session (the host loses its own connections).
TEST_F(ParkedHandshakes, ManyAddressesOfOneHostLockNobodyOut) {
    auto silent = SilentVerifiedSessions(port, 8, admin);
    ASSERT_FALSE(HasFailure());
    const std::string m1 = PairVerifyM1();
    std::atomic<int> reopened{0};
    Loads loads;
    loads.Add([&](const std::atomic<bool>& stop) {
        HoldConnections(
            port, Hosts(1, 16), 4, stop, [&](int fd) { send(fd, m1.data(), m1.size(), MSG_NOSIGNAL); },
            &reopened);
    });
    // The table is full and the host's connections are being pushed out.
    ASSERT_TRUE(WaitUntil([&] {
        return reopened.load() >= 16 && Sessions(Impl(), [](const HAPSession*) { return true; }) == 64;
    }));
    int served = 0;
    for (int round = 0; round < 10; round++) served += SlowControllerServed(port, admin);
    loads.Stop();
    EXPECT_EQ(served, 10);
    ExpectServed(silent);
}

class ParkedForLong : public Paired {
protected:
    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        options->unverifiedTimeoutMs = 120000;  // parked handshakes stay for the whole test
    }
};

// Silent verified sessions and one parked handshake from each of 48 hosts
// fill the table; a flood of about 1000 connections a second comes from one
// more address. A controller that waits 50 ms between its connect and M1
// still gets in, and no verified session is pushed off: the flood loses its
// own connections, and handshakes stalled for seconds go before a fresh one.
TEST_F(ParkedForLong, AFloodDoesNotPushOutAControllersFreshConnection) {
    auto silent = SilentVerifiedSessions(port, 16, admin);
    ASSERT_FALSE(HasFailure());
    const std::string m1 = PairVerifyM1();
    std::vector<int> parked;
    for (const std::string& host : Hosts(2, 48)) {
        int fd = ConnectFromLoopback(port, host.c_str());
        ASSERT_GE(fd, 0);
        parked.push_back(fd);
        ASSERT_EQ(send(fd, m1.data(), m1.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m1.size()));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return Sessions(Impl(),
                        [](const HAPSession* s) { return s->state == hap::SessionState::Verifying; }) == 48;
    }));
    // Stalled, no longer just answered.
    const uint64_t parkedBy = HAPPlatformClockGetCurrent();
    ASSERT_TRUE(WaitUntil([&] { return HAPPlatformClockGetCurrent() > parkedBy + hap::kHandshakeFreshMs; }));
    std::atomic<int> opened{0};
    const int invalidatedBefore = invalidated.load();
    Loads loads;
    loads.Add([&](const std::atomic<bool>& stop) { Flood(port, "127.0.0.2", stop, &opened); });
    ASSERT_TRUE(
        WaitUntil([&] { return opened.load() >= 200 && invalidated.load() > invalidatedBefore + 100; },
                  std::chrono::seconds(60)));
    int served = 0;
    for (int round = 0; round < 10; round++) {
        HAPTestClient controller(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its first request comes late
        TestResponse r;
        if (controller.PairVerify(admin) && controller.Call("GET", "/accessories", "", &r) && r.status == 200)
            served++;
    }
    loads.Stop();
    EXPECT_GE(served, 9);
    ExpectServed(silent);
    for (int fd : parked) close(fd);
}

// Every slot holds a verified session that has gone silent (its peer left
// without a word): a controller gets in within seconds, in the place of the
// session silent longest.
TEST_F(Paired, ASilentVerifiedSessionGivesWayToAController) {
    std::vector<std::unique_ptr<HAPTestClient>> held;
    for (int i = 0; i < 64; i++) {
        held.push_back(std::make_unique<HAPTestClient>(port, "127.0.0.3"));
        ASSERT_TRUE(held.back()->PairVerify(admin)) << i;
    }
    // All but one are heard from after it.
    const size_t silent = 17;
    uint64_t latest = 0;
    OnLoop([&] {
        for (const HAPSession* s : Impl()->sessions) latest = std::max(latest, s->lastActivityMs);
    });
    ASSERT_TRUE(WaitUntil([&] { return HAPPlatformClockGetCurrent() > latest; }));
    for (size_t i = 0; i < held.size(); i++) {
        if (i == silent) continue;
        TestResponse r;
        ASSERT_TRUE(held[i]->Call("GET", "/accessories", "", &r)) << i;
    }
    // The server's session of the silent one: the one whose peer is its socket.
    sockaddr_in silentAddress{};
    socklen_t length = sizeof silentAddress;
    ASSERT_EQ(getsockname(held[silent]->fd(), reinterpret_cast<sockaddr*>(&silentAddress), &length), 0);
    HAPSession* silentSession = nullptr;
    OnLoop([&] {
        for (HAPSession* s : Impl()->sessions) {
            sockaddr_in peer{};
            socklen_t n = sizeof peer;
            getpeername(s->fd, reinterpret_cast<sockaddr*>(&peer), &n);
            if (peer.sin_port == silentAddress.sin_port) silentSession = s;
        }
    });
    ASSERT_NE(silentSession, nullptr);
    const int invalidatedBefore = invalidated.load();
    hk::test::ClearLogFile();
    auto start = std::chrono::steady_clock::now();
    HAPTestClient controller(port);
    ASSERT_TRUE(controller.PairVerify(admin));
    TestResponse r;
    ASSERT_TRUE(controller.Call("GET", "/accessories", "", &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(held[silent]->WaitClosed());
    // The application heard of exactly that session.
    EXPECT_EQ(invalidated.load() - invalidatedBefore, 1);
    EXPECT_EQ(lastInvalidated.load(), silentSession);
    for (size_t i = 0; i < held.size(); i++) {
        if (i == silent) continue;
        ASSERT_TRUE(held[i]->Call("GET", "/accessories", "", &r)) << i;
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_NE(hk::test::ReadLogFile().find("closing the verified session silent longest"), std::string::npos);
}

// A table of four slots, a switch whose read notes how many connections had
// been accepted, and a way to hold the loop while connections queue up.
class SmallTable : public Paired {
protected:
    static inline std::atomic<int> acceptedAtRead{-1};

    void Configure(HAPAccessoryServerOptions* options) override {
        Paired::Configure(options);
        tcp.maxConcurrentTCPStreams = 4;
        on.format = kHAPCharacteristicFormat_Bool;
        on.iid = 10;
        on.characteristicType = &kHAPCharacteristicType_On;
        on.properties = {true, false, false, false, {false}};
        on.callbacks.handleRead = [](HAPAccessoryServer*, const HAPBoolCharacteristicReadRequest*, bool* v,
                                     void*) {
            acceptedAtRead = accepted.load();
            *v = true;
            return kHAPError_None;
        };
        characteristics[0] = reinterpret_cast<const HAPCharacteristic*>(&on);
        service = {9, &kHAPServiceType_Switch, "switch", nullptr, {true, false}, nullptr, characteristics};
        bridgeServices[0] = &service;
        bridge.services = bridgeServices;
    }
    // The loop stays in a callback until Release(): meanwhile new connections
    // wait in the listener's backlog and requests in the sockets.
    void Hold() {
        release = false;
        std::atomic<bool>* flags[2] = {&held, &release};
        held = false;
        HAPPlatformRunLoopScheduleCallback(
            [](void* c, size_t) {
                auto** f = static_cast<std::atomic<bool>**>(c);
                f[0]->store(true);
                WaitUntil([f] { return f[1]->load(); }, std::chrono::seconds(60));
            },
            flags, sizeof flags);
        ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    }
    void Release() { release = true; }
    // Connections accepted by the system that the server has not taken yet.
    unsigned Backlog() {
        tcp_info info{};
        socklen_t n = sizeof info;
        getsockopt(Impl()->listenFd, IPPROTO_TCP, TCP_INFO, &info, &n);
        return info.tcpi_unacked;
    }
    void TearDown() override {
        Release();
        Paired::TearDown();
    }

    std::atomic<bool> held{false};
    std::atomic<bool> release{true};
    HAPBoolCharacteristic on{};
    const HAPCharacteristic* characteristics[2] = {};
    HAPService service{};
    const HAPService* bridgeServices[2] = {};
};

// A burst accepted in one go: the controller's connection, its M1 not read
// yet, comes first, a dozen more after it. Neither the burst from another
// address nor one from the controller's own pushes it out.
TEST_F(SmallTable, ABurstOfAcceptsKeepsAControllersConnection) {
    const std::string m1 = PairVerifyM1();
    for (const char* burstSource : {"127.0.0.2", "127.0.0.1"}) {
        std::vector<int> others;
        for (int i = 0; i < 4; i++) others.push_back(ConnectFromLoopback(port, burstSource));
        ASSERT_TRUE(WaitUntil([&] { return Sessions(Impl(), [](const HAPSession*) { return true; }) == 4; }));
        Hold();
        auto controller = std::make_unique<HAPTestClient>(port);
        ASSERT_TRUE(controller->SendRaw(m1));
        for (int i = 0; i < 12; i++) others.push_back(ConnectFromLoopback(port, burstSource));
        ASSERT_TRUE(WaitUntil([&] { return Backlog() == 13; })) << Backlog();
        Release();
        TestResponse m2;
        EXPECT_TRUE(controller->Read(&m2, 10000)) << burstSource;
        EXPECT_EQ(m2.status, 200) << burstSource;
        EXPECT_EQ(m2.TLVError(), 0) << burstSource;
        for (int fd : others) close(fd);
        controller.reset();
        ASSERT_TRUE(WaitUntil([&] { return Sessions(Impl(), [](const HAPSession*) { return true; }) == 0; }));
    }
}

// Connections arriving without end cannot keep the loop accepting: between
// batches it serves the sessions it has.
TEST_F(SmallTable, AcceptingLeavesTurnsForSessions) {
    HAPTestClient controller(port);
    ASSERT_TRUE(controller.PairVerify(admin));
    const int acceptedBefore = accepted.load();
    const int queued = static_cast<int>(hap::kAcceptsPerTurnPerSession * 4 + 36);
    Hold();
    ASSERT_TRUE(controller.SendRequest(HTTPRequestText("GET", "/characteristics?id=1.10", "")));
    std::vector<int> others;
    for (int i = 0; i < queued; i++) others.push_back(ConnectFromLoopback(port, "127.0.0.2", true));
    ASSERT_TRUE(WaitUntil([&] { return Backlog() == static_cast<unsigned>(queued); })) << Backlog();
    Release();
    TestResponse r;
    ASSERT_TRUE(controller.Read(&r, 10000));
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(acceptedAtRead.load() - acceptedBefore, queued) << "all were accepted before the read";
    EXPECT_TRUE(WaitUntil([&] { return accepted.load() - acceptedBefore == queued; }));
    for (int fd : others) close(fd);
}

// Four loads at once, each from its own address: a connection flood, idle
// sockets, peers that pipeline M1 without reading, random bytes. A controller
// that connects and sends M1 always gets M2; it is never the one reset.
TEST_F(Paired, ABurstDoesNotResetAController) {
    const std::string m1 = PairVerifyM1();
    std::atomic<int> flooded{0};
    Loads loads;
    loads.Add([&](const std::atomic<bool>& stop) { Flood(port, "127.0.0.2", stop, &flooded); });
    loads.Add([&](const std::atomic<bool>& stop) {  // 200 idle sockets
        HoldConnections(
            port, {"127.0.0.3"}, 200, stop, [](int) {}, nullptr, std::chrono::milliseconds(5));
    });
    // 8 peers sending eight M1s at a time, ten times a second, never reading
    // an answer: the loop's turns grow long, and accepts come in large batches.
    loads.Add([&](const std::atomic<bool>& stop) {
        std::string burst;
        for (int i = 0; i < 8; i++) burst += m1;
        std::vector<int> fds(8, -1);
        while (!stop.load()) {
            for (int& fd : fds) {
                if (fd < 0) fd = ConnectFromLoopback(port, "127.0.0.4", true, 4096);
                if (fd >= 0 && send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
                    close(fd);
                    fd = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    });
    loads.Add([&](const std::atomic<bool>& stop) {  // random bytes
        std::mt19937 random(7);
        std::string bytes(512, '\0');
        while (!stop.load()) {
            int fd = ConnectFromLoopback(port, "127.0.0.5");
            for (char& c : bytes) c = static_cast<char>(random());
            if (fd >= 0) {
                send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The loads build up before the rounds; a slow or busy machine takes longer.
    ASSERT_TRUE(WaitUntil([&] { return flooded.load() >= 500 && invalidated.load() > 300; },
                          std::chrono::seconds(60)))
        << flooded.load() << " connections opened, " << invalidated.load() << " closed by the server";
    int answered = 0, reset = 0;
    for (int round = 0; round < 60; round++) {
        int fd = ConnectFromLoopback(port, nullptr);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, m1.data(), m1.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m1.size()));
        std::string answer;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // A busy machine may answer late; what counts is that M2 comes and
        // the connection is never reset.
        while (answer.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 60000) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                reset++;
                break;
            }
            answer.append(buf, static_cast<size_t>(n));
        }
        if (answer.rfind("HTTP/1.1 200", 0) == 0) answered++;
        close(fd);
    }
    loads.Stop();
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(answered, 60);
}

}  // namespace
