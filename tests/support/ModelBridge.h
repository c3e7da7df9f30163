#pragma once
// The model bridge fixture: the real HAP accessory server on 127.0.0.1 (port
// chosen by the system) serving the real bridge accessory and bridged
// accessories built from the accessory model's classes, for tests against an
// independent controller (tests/interop/hap_peer.js through
// hk::test::NodePeer). Header-only; link `hk_model_test_support` (or
// `hk_accessory_test_support` for control accessories).
//
//   hk::test::ModelBridge bridge;                 // provisioned, not serving yet
//   auto* acc = bridge.Add(hk::test::TestAccessory::Build("Switch", 2, {...}));
//   auto* sw = bridge.Add(hk::test::BuildAccessory<CSwitchAccessory>(control));
//   ASSERT_TRUE(bridge.Start());                  // serving; the loop runs on a thread
//   peer.Call({{"op", "pair"}, {"port", bridge.Port()}, {"code", bridge.SetupCode()}});
//   bridge.RunOnLoop([&] { ... updateValue ... });
//
// What it does:
// - provisions a random setup code into a temporary key-value folder (salt,
//   SRP verifier, setup ID "MDLB", the code: records 0x40/0x10, 0x11, 0x12);
// - creates the run loop and the accessory server with the platform objects
//   (TCP on 127.0.0.1, port 0; DNS-SD fails with one log line without avahi
//   and the server keeps serving);
// - the server's accept, invalidate and state callbacks keep CHomeKitApp's
//   session table, paired flag and server pointer (through the test access),
//   and an invalidated session's data is removed from every characteristic;
// - builds the bridge: CQbBridgeAccessory("Model Bridge", "SN-BRIDGE") (aid 1,
//   category 2, product data, information, pairing and protocol information
//   services; its identify goes to the plugin services, see
//   PluginSeamRecorder.h);
// - Start() installs a ControlAccessoryDirectory (ControlAccessoryDirectory.h)
//   over the bridge and the added accessories, as CHomeKitApp's lookup and
//   as the control-accessory owner, so that state changes of control
//   accessories reach processState on the loop and identify requests find
//   their accessory; calls Start() on every control accessory (as the
//   factory does before a server start); installs a RecordingSink that
//   raises at once on the loop, and a raise indirection that marks the time
//   spent inside the HAP layer's raise calls; the directory counts every
//   lookup made while a raise runs (ReadsDuringRaise(): a read callback
//   inside a raise would break the model's lock rules, so it must stay 0),
//   RaiseCount() counts the raises seen;
// - the destructor stops the server on the loop, stops and releases the loop,
//   uninstalls the directory, then deletes the accessories and uninstalls
//   every other seam. Control accessories must go before the controller
//   session whose controls they are bound to: destroy the fixture first.
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hap/api/HAP.h"
#include "homekit/accessories/ControlAccessoryBase.h"
#include "homekit/accessories/QbBridgeAccessory.h"
#include "support/ControlAccessoryDirectory.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"

namespace hk::test {

class ModelBridge {
public:
    ModelBridge() {
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
        HomeKitAppTestAccess::Reset();
        kvPath = dir / "kv";
        HAPPlatformKeyValueStoreOptions kvOptions{kvPath.c_str()};
        EXPECT_EQ(HAPPlatformKeyValueStoreCreate(&store, &kvOptions), kHAPError_None);
        provisioned = Provision();
        HAPPlatformAccessorySetupOptions setupOptions{&store};
        HAPPlatformAccessorySetupCreate(&accessorySetup, &setupOptions);
        HAPPlatformTCPStreamManagerOptions tcpOptions{"127.0.0.1", 0, 64};
        HAPPlatformTCPStreamManagerCreate(&tcp, &tcpOptions);
        HAPPlatformServiceDiscoveryOptions discoveryOptions{nullptr};
        HAPPlatformServiceDiscoveryCreate(&discovery, &discoveryOptions);
        platform = {&store, &accessorySetup, {&tcp, &discovery}, {nullptr}};
        loop = std::make_unique<RunLoopThread>();
        storage.numSessions = 64;
        HAPAccessoryServerOptions options{};
        options.maxPairings = 16;
        options.ip.transport = &kHAPAccessoryServerTransport_IP;
        options.ip.accessoryServerStorage = &storage;
        HAPAccessoryServerCallbacks callbacks{OnState, OnAccept, OnInvalidate};
        Current() = this;
        loop->RunOnLoop([&] { HAPAccessoryServerCreate(&server, &options, &platform, &callbacks, nullptr); });
        bridge = std::make_unique<zk::homekit::CQbBridgeAccessory>("Model Bridge", "SN-BRIDGE");
        bridge->InitializeAccessory();
        bridge->PrepareHapData();
    }

    ~ModelBridge() {
        loop->RunOnLoop([&] {
            HAPAccessoryServerStop(&server);
            HAPAccessoryServerRelease(&server);
        });
        loop.reset();
        Current() = nullptr;
        zk::homekit::SetHAPRaiseFunctions(nullptr, nullptr);
        lookup.reset();
        sink.reset();
        accessories.clear();
        bridge.reset();
        HomeKitAppTestAccess::Reset();
    }
    ModelBridge(const ModelBridge&) = delete;
    ModelBridge& operator=(const ModelBridge&) = delete;

    // Before Start(): a bridged accessory, built and prepared.
    template <typename A>
    A* Add(std::unique_ptr<A> accessory) {
        A* raw = accessory.get();
        accessories.push_back(std::move(accessory));
        return raw;
    }

    // Starts the server as a bridge on the loop; true when it listens.
    bool Start() {
        if (!provisioned) return false;
        lookup = std::make_unique<ControlAccessoryDirectory>();
        lookup->Add(bridge.get());
        for (const auto& a : accessories) lookup->Add(a.get());
        for (const auto& a : accessories) {
            if (auto* control = dynamic_cast<zk::homekit::CControlAccessoryBase*>(a.get())) control->Start();
        }
        lookup->SetOnLookup([] {
            if (InRaise().load()) ReadsInRaise()++;
        });
        sink = std::make_unique<RecordingSink>(true);
        sink->SetRaiseScope([](bool raising) { InRaise().store(raising); });
        zk::homekit::SetHAPRaiseFunctions(MarkedRaiseEvent, MarkedRaiseEventOnSession);
        bridged.clear();
        for (const auto& a : accessories) bridged.push_back(a->GetHAPAccessory());
        bridged.push_back(nullptr);
        loop->RunOnLoop([&] {
            HomeKitAppTestAccess::SetAccessoryServer(&server);
            HAPAccessoryServerStartBridge(&server, bridge->GetHAPAccessory(), bridged.data(), false);
        });
        port = HAPPlatformTCPStreamManagerGetListenerPort(&tcp);
        return HAPAccessoryServerGetState(&server) == kHAPAccessoryServerState_Running && port != 0;
    }

    uint16_t Port() const { return port; }
    const std::string& SetupCode() const { return setupCode; }
    void RunOnLoop(const std::function<void()>& fn) { loop->RunOnLoop(fn); }
    RunLoopThread& Loop() { return *loop; }
    zk::homekit::CQbBridgeAccessory* Bridge() const { return bridge.get(); }
    // Installed by Start().
    ControlAccessoryDirectory* Directory() const { return lookup.get(); }
    RecordingSink* Sink() const { return sink.get(); }
    static int ReadsDuringRaise() { return ReadsInRaise().load(); }
    static int RaiseCount() { return Raises().load(); }

private:
    bool Provision() {
        HAPSetupCode code{};
        HAPAccessorySetupGenerateRandomSetupCode(&code);
        HAPSetupInfo info{};
        HAPPlatformRandomNumberFill(info.salt, sizeof info.salt);
        HAP_srp_verifier(info.verifier, info.salt, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10,
                         reinterpret_cast<const uint8_t*>(code.stringValue), 10);
        HAPSetupID id{};
        std::memcpy(id.stringValue, "MDLB", 4);
        setupCode = code.stringValue;
        return HAPPlatformKeyValueStoreSet(&store, 0x40, 0x10, &info, sizeof info) == kHAPError_None &&
               HAPPlatformKeyValueStoreSet(&store, 0x40, 0x11, &id, sizeof id) == kHAPError_None &&
               HAPPlatformKeyValueStoreSet(&store, 0x40, 0x12, &code, sizeof code) == kHAPError_None;
    }

    static ModelBridge*& Current() {
        static ModelBridge* current = nullptr;
        return current;
    }
    static std::atomic<bool>& InRaise() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::atomic<int>& ReadsInRaise() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::atomic<int>& Raises() {
        static std::atomic<int> count{0};
        return count;
    }
    static void MarkedRaiseEvent(HAPAccessoryServer* s, const HAPCharacteristic* c, const HAPService* sv,
                                 const HAPAccessory* a) {
        Raises()++;
        bool outer = InRaise().exchange(true);
        HAPAccessoryServerRaiseEvent(s, c, sv, a);
        InRaise().store(outer);
    }
    static void MarkedRaiseEventOnSession(HAPAccessoryServer* s, const HAPCharacteristic* c,
                                          const HAPService* sv, const HAPAccessory* a,
                                          const HAPSession* session) {
        Raises()++;
        bool outer = InRaise().exchange(true);
        HAPAccessoryServerRaiseEventOnSession(s, c, sv, a, session);
        InRaise().store(outer);
    }

    // Stand-ins for the application's server callbacks (run loop thread).
    static void OnState(HAPAccessoryServer* s, void*) {
        HomeKitAppTestAccess::SetPaired(HAPAccessoryServerIsPaired(s));
    }
    static void OnAccept(HAPAccessoryServer* s, HAPSession* session, void*) {
        HomeKitAppTestAccess::AddSession(session, HAPSessionGetPairingID(session));
        HomeKitAppTestAccess::SetPaired(HAPAccessoryServerIsPaired(s));
    }
    static void OnInvalidate(HAPAccessoryServer* s, HAPSession* session, void*) {
        HomeKitAppTestAccess::RemoveSession(session);
        if (ModelBridge* self = Current()) {
            std::vector<zk::homekit::CCharacteristicBase*> all;
            self->bridge->GetCharacteristics(all);
            for (const auto& a : self->accessories) a->GetCharacteristics(all);
            for (zk::homekit::CCharacteristicBase* c : all) c->RemoveDataForSession(session);
        }
        HomeKitAppTestAccess::SetPaired(HAPAccessoryServerIsPaired(s));
    }

    TempDir dir;
    std::string kvPath;
    std::string setupCode;
    bool provisioned = false;
    HAPPlatformKeyValueStore store{};
    HAPPlatformAccessorySetup accessorySetup{};
    HAPPlatformTCPStreamManager tcp{};
    HAPPlatformServiceDiscovery discovery{};
    HAPPlatform platform{};
    HAPIPAccessoryServerStorage storage{};
    HAPAccessoryServer server{};
    uint16_t port = 0;
    std::unique_ptr<RunLoopThread> loop;
    std::unique_ptr<zk::homekit::CQbBridgeAccessory> bridge;
    std::vector<std::unique_ptr<zk::homekit::CAccessoryBase>> accessories;
    std::vector<const HAPAccessory*> bridged;
    std::unique_ptr<ControlAccessoryDirectory> lookup;
    std::unique_ptr<RecordingSink> sink;
};

}  // namespace hk::test
