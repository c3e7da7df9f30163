#pragma once
// The live accessory server on 127.0.0.1 for tests: platform objects on a
// fresh key-value folder, a bridge (without services unless a test gives
// some), the setup code "518-08-582" provisioned, and the run loop on a thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "hap/api/HAP.h"
#include "hap/server/HAPServer.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"

namespace hk::test {

constexpr char kTestSetupCode[] = "518-08-582";

// Whether this host has the IPv6 loopback address (some containers do not).
inline bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Runs `work` on the run loop's thread and waits for it.
inline void RunOnLoop(std::function<void()> work) {
    std::atomic<bool> done{false};
    struct Job {
        std::function<void()>* work;
        std::atomic<bool>* done;
    } job{&work, &done};
    HAPPlatformRunLoopScheduleCallback(
        [](void* c, size_t) {
            auto* j = static_cast<Job*>(c);
            (*j->work)();
            j->done->store(true);
        },
        &job, sizeof job);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
}

// Platform objects and a bridge on a fresh key-value folder.
struct ServerBed {
    void InitBed(const char* name, HAPPlatformAccessorySetup* accessorySetup) {
        kv = dir / "kv";
        HAPPlatformKeyValueStoreOptions o{kv.c_str()};
        HAPPlatformKeyValueStoreCreate(&store, &o);
        HAPPlatformTCPStreamManagerOptions to{"127.0.0.1", 0, 64};
        HAPPlatformTCPStreamManagerCreate(&tcp, &to);
        HAPPlatformServiceDiscoveryCreate(&sd, nullptr);
        platform = {&store, accessorySetup, {&tcp, &sd}, {nullptr}};
        bridge.aid = 1;
        bridge.category = kHAPAccessoryCategory_Bridges;
        bridge.name = name;
        bridge.model = "Bridge";
        bridge.services = services;
        HAPPlatformRunLoopCreate(nullptr);
    }
    // Stores the salt and verifier of kTestSetupCode.
    void ProvisionSetupCode() {
        HAPSetupInfo info{};
        HAPPlatformRandomNumberFill(info.salt, sizeof info.salt);
        HAP_srp_verifier(info.verifier, info.salt, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10,
                         reinterpret_cast<const uint8_t*>(kTestSetupCode), 10);
        HAPPlatformKeyValueStoreSet(&store, 0x40, 0x10, &info, sizeof info);
    }
    hk::test::TempDir dir;
    std::string kv;
    HAPPlatformKeyValueStore store{};
    HAPPlatformTCPStreamManager tcp{};
    HAPPlatformServiceDiscovery sd{};
    HAPPlatform platform{};
    const HAPService* services[1] = {nullptr};
    HAPAccessory bridge{};
    HAPAccessoryServer server{};
    const HAPAccessory* none[1] = {nullptr};
};

// A running server with its loop on a thread. Tests change the options in
// Configure() and the bridge's services before the start.
class LiveServerTest : public ::testing::Test, protected ServerBed {
protected:
    static inline std::atomic<int> accepted{0};
    static inline std::atomic<int> invalidated{0};
    static inline std::atomic<HAPSession*> lastInvalidated{nullptr};

    virtual void Configure(HAPAccessoryServerOptions*) {}

    void SetUp() override {
        accepted = 0;
        invalidated = 0;
        lastInvalidated = nullptr;
        InitBed("Robust", &setup);
        ProvisionSetupCode();
        HAPPlatformAccessorySetupOptions so{&store};
        HAPPlatformAccessorySetupCreate(&setup, &so);
        HAPAccessoryServerOptions options{};
        options.maxPairings = 16;
        options.ip.transport = &kHAPAccessoryServerTransport_IP;
        Configure(&options);
        HAPAccessoryServerCallbacks callbacks{nullptr,
                                              [](HAPAccessoryServer*, HAPSession*, void*) { accepted++; },
                                              [](HAPAccessoryServer*, HAPSession* s, void*) {
                                                  lastInvalidated = s;
                                                  invalidated++;
                                              }};
        ASSERT_EQ(HAPAccessoryServerCreate(&server, &options, &platform, &callbacks, nullptr),
                  kHAPError_None);
        HAPAccessoryServerStartBridge(&server, &bridge, none, false);
        ASSERT_EQ(HAPAccessoryServerGetState(&server), kHAPAccessoryServerState_Running);
        port = HAPPlatformTCPStreamManagerGetListenerPort(&tcp);
        ASSERT_NE(port, 0);
        loop = std::thread([] { HAPPlatformRunLoopRun(); });
    }
    void TearDown() override {
        if (loop.joinable()) {
            HAPAccessoryServer* s = &server;
            HAPPlatformRunLoopScheduleCallback(
                [](void* c, size_t) {
                    HAPAccessoryServerStop(*static_cast<HAPAccessoryServer**>(c));
                    HAPPlatformRunLoopStop();
                },
                &s, sizeof s);
            loop.join();
        }
        EXPECT_EQ(HAPAccessoryServerGetState(&server), kHAPAccessoryServerState_Idle);
        HAPAccessoryServerRelease(&server);
        HAPPlatformRunLoopRelease();
    }
    int Connect() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // Everything the server sends until it closes or goes quiet for `ms`
    // (the first byte may take up to 3 s on a loaded machine).
    static std::string ReadAll(int fd, int ms = 2000) {
        std::string out;
        char buf[4096];
        for (bool first = true;; first = false) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, first && ms < 3000 ? 3000 : ms) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                out += "<closed>";
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    static void Send(int fd, const std::string& s) {
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // Runs `work` on the loop thread and waits for it.
    void OnLoop(std::function<void()> work) { RunOnLoop(std::move(work)); }
    hap::Server* Impl() { return static_cast<hap::Server*>(server.impl); }

    HAPPlatformAccessorySetup setup{};
    uint16_t port = 0;
    std::thread loop;
};

}  // namespace hk::test
