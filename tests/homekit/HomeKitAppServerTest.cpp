// The accessory server's half of the application: the start records and the
// configuration-changed decision, the session table, the resets, and the
// server's storage, state and disposal across starts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/server/HAPPairingStore.h"
#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitPlugin.h"
#include "support/ModelTestDoubles.h"
#include "support/WsFakeControllerGlue.h"
#include "tests/hap/StoredSetupInfo.h"
#include "tests/homekit/AppRunSupport.h"
#include "utils/Log.h"

namespace hk::test {
namespace {

using namespace std::chrono_literals;
using zk::homekit::CHomeKitApp;
using zk::utils::FSHandler;

std::string StoredHashBytes() {
    return ReadWholeFile(FSHandler::GetStoragePath() + CHomeKitApp::kStartHashFile);
}

void StoreHash(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>(value >> (8 * i));
    ASSERT_TRUE(FSHandler::Write(CHomeKitApp::kStartHashFile, bytes.data(), bytes.size(), false));
}

HAPError ReaderOk(HAPPlatformKeyValueStore*, uint16_t* number) {
    *number = 7;
    return kHAPError_None;
}
HAPError ReaderFails(HAPPlatformKeyValueStore*, uint16_t*) { return kHAPError_Unknown; }

class AppServerTest : public AppRun {};

TEST_F(AppServerTest, ConfigurationChangedDecision) {
    app->SetConfigurationNumberReader(ReaderOk);
    // No records: unchanged, and both are written.
    EXPECT_FALSE(app->DecideConfigurationChanged());
    EXPECT_EQ(StoredHashBytes().size(), 8u);
    EXPECT_EQ(ReadWholeFile(FSHandler::GetStoragePath() + CHomeKitApp::kStartVersionFile), "1.0.0");
    uint64_t current = 0;
    const std::string bytes = StoredHashBytes();
    for (int i = 7; i >= 0; i--) current = (current << 8) | static_cast<uint8_t>(bytes[i]);
    EXPECT_EQ(current, zk::homekit::CConfigHandler::GetConfigurationNumberHash());
    // The same hash: unchanged.
    EXPECT_FALSE(app->DecideConfigurationChanged());
    // Another hash with the same version: changed.
    StoreHash(current + 1);
    EXPECT_TRUE(app->DecideConfigurationChanged());
    // Another hash with a new version: unchanged, the version rewritten.
    StoreHash(current + 1);
    ASSERT_TRUE(WriteWholeFile(FSHandler::GetStoragePath() + CHomeKitApp::kStartVersionFile, "0.9.0"));
    EXPECT_FALSE(app->DecideConfigurationChanged());
    EXPECT_EQ(ReadWholeFile(FSHandler::GetStoragePath() + CHomeKitApp::kStartVersionFile), "1.0.0");
    // The number cannot be read: the hash decides alone.
    ClearLogFile();
    app->SetConfigurationNumberReader(ReaderFails);
    StoreHash(current + 1);
    ASSERT_TRUE(WriteWholeFile(FSHandler::GetStoragePath() + CHomeKitApp::kStartVersionFile, "0.9.0"));
    EXPECT_TRUE(app->DecideConfigurationChanged());
    EXPECT_NE(ReadLogFile().find("Failed to acquire current configuration number of accessory server! "),
              std::string::npos);
    app->SetConfigurationNumberReader(nullptr);
}

TEST_F(AppServerTest, AttributeCount) {
    {
        TestBridgeSource none(0);
        EXPECT_EQ(app->GetAttributeCount(), 17u);
    }
    TestBridgeSource full(149);
    EXPECT_EQ(app->GetAttributeCount(), 1805u);
}

// Without a loop the table is kept on the test thread.
TEST_F(AppServerTest, SessionTableAndItsCleanUp) {
    CHomeKitApp::xSessionSettings_t s;
    s.cleanupIntervalMs = 50;
    app->SetSessionSettings(s);
    auto a = MakeFakeSession(3);
    app->SetHAPSessionActive(a.get(), true);
    app->SetHAPSessionActive(a.get(), true);
    EXPECT_NE(ReadLogFile().find("SetHAPSessionActive - ERROR, session already added! Session(P:"),
              std::string::npos);
    // The clean-up is due: it is handed to a loop that does not run.
    EXPECT_TRUE(WaitUntil([] {
        return ReadLogFile().find("Failed to perform operation on HAPRunLoop!") != std::string::npos;
    }));
    app->SetHAPSessionActive(a.get(), false);
    EXPECT_EQ(HomeKitAppTestAccess::SessionCount(), 0u);
    ClearLogFile();
    app->SetHAPSessionActive(a.get(), false);
    EXPECT_NE(
        ReadLogFile().find("SetHAPSessionActive - ERROR, session not found! with PairingID: Session(P:"),
        std::string::npos);
    // The last session went: no clean-up any more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ReadLogFile().find("Failed to perform operation on HAPRunLoop!"), std::string::npos);
    // The next accept schedules it again.
    app->SetHAPSessionActive(a.get(), true);
    EXPECT_TRUE(WaitUntil([] {
        return ReadLogFile().find("Failed to perform operation on HAPRunLoop!") != std::string::npos;
    }));
    app->SetHAPSessionActive(a.get(), false);
}

TEST_F(AppServerTest, ResetUnpairedClearsOnlyTheConfigurationAndBridgeFollowsTheLoop) {
    ProvideSetupData();
    StartAndAwaitActive();
    EXPECT_EQ(app->GetBridgeAccessory(), source->Bridge());
    zk::homekit::CConfigHandler::Set("serial", "x", true);
    ClearLogFile();
    EXPECT_TRUE(app->ResetPairing());
    std::string value;
    EXPECT_FALSE(zk::homekit::CConfigHandler::Get("serial", value));
    EXPECT_TRUE(app->IsAccessoryServerActive());
    EXPECT_EQ(ReadLogFile().find("could not stop"), std::string::npos);
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    EXPECT_EQ(app->GetBridgeAccessory(), nullptr);
}

// A reset while no server exists (between passes) removes the failed
// pair-setup attempts at once, as no server reads them, and says so; the next
// server starts without them.
TEST_F(AppServerTest, ResetWithoutAServerRemovesThePairSetupCountAtOnce) {
    ProvideSetupData();
    StartAndAwaitActive();  // provisions the setup code
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    const std::string kv = FSHandler::GetKVStoragePath("");
    HAPPlatformKeyValueStoreOptions options{kv.c_str()};
    HAPPlatformKeyValueStore store{};
    HAPPlatformKeyValueStoreCreate(&store, &options);
    HAPSetupInfo setup{};
    ASSERT_TRUE(hk::test::ReadStoredSetupInfo(&store, &setup));
    ASSERT_TRUE(hap::StorePairSetupAttempts(&store, setup.salt, {100, 0}));
    ClearLogFile();
    std::string failure = "x";
    EXPECT_TRUE(app->ResetPairing(&failure));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ReadLogFile().find("Failed to perform operation on HAPRunLoop!"), std::string::npos);
    EXPECT_EQ(hap::LoadPairSetupAttempts(&store, setup.salt).failed, 0u);
    listener.Clear();
    StartAndAwaitActive();
    EXPECT_EQ(hap::LoadPairSetupAttempts(&store, setup.salt).failed, 0u);
}

// A start after a stop, or after the accessories changed, prepares storage
// for what it serves, and only while the server is idle.
TEST_F(AppServerTest, ServerStartsAgainWithStorageForTheCurrentList) {
    ProvideSetupData();
    StartAndAwaitActive();
    EXPECT_EQ(HomeKitAppTestAccess::StorageAttributes(), 3u * 12 + 17);
    ASSERT_TRUE(app->StopAccessoryServer());
    listener.Clear();
    EXPECT_FALSE(app->ReadyAccessoryServerForPairing());
    ASSERT_TRUE(listener.WaitFor("active"));
    EXPECT_TRUE(app->IsAccessoryServerActive());
    // A rebuild: stop, another list, start.
    ASSERT_TRUE(app->StopAccessoryServer());
    source.reset();
    source = std::make_unique<TestBridgeSource>(5);
    EXPECT_TRUE(app->StartAccessoryServer());
    EXPECT_EQ(HomeKitAppTestAccess::StorageAttributes(), 5u * 12 + 17);
    // A second start while it runs changes nothing under it.
    EXPECT_TRUE(app->StartAccessoryServer());
    EXPECT_TRUE(CanConnect(app->GetAccessoryServerPort()));
    EXPECT_EQ(HomeKitAppTestAccess::StorageAttributes(), 5u * 12 + 17);
}

// "pairingInfo" while the factory replaces the accessories (the plugin hears
// unavailable, then ready): the server does not start on the list that is
// going, and serves the new one with storage sized for it.
TEST_F(AppServerTest, PairingRequestDuringARebuildWaitsForTheNewList) {
    ProvideSetupData();
    StartAndAwaitActive();
    zk::homekit::CHomeKitPlugin* plugin = zk::homekit::CHomeKitPlugin::Instance();
    plugin->OnAccessoriesUnavailable();
    EXPECT_FALSE(app->ReadyAccessoryServerForPairing());  // what "pairingInfo" asks
    ASSERT_TRUE(RunOnHkLoop([] {}));
    EXPECT_FALSE(app->IsAccessoryServerActive());
    source.reset();  // the old records are freed
    source = std::make_unique<TestBridgeSource>(5);
    plugin->OnAccessoriesReady();
    EXPECT_TRUE(app->IsAccessoryServerActive()) << ReadLogFile();
    size_t attributes = 0;
    ASSERT_TRUE(RunOnHkLoop([&] { attributes = HomeKitAppTestAccess::StorageAttributes(); }));
    EXPECT_EQ(attributes, 5u * 12 + 17);
    EXPECT_TRUE(CanConnect(app->GetAccessoryServerPort()));
}

// A session the server did not invalidate before it went leaves nothing
// behind.
TEST_F(AppServerTest, DisposalEmptiesTheSessionTable) {
    ProvideSetupData();
    StartAndAwaitActive();
    auto stale = MakeFakeSession(5);
    HomeKitAppTestAccess::AddSession(stale.get(), 5);
    app->PerformOnHkLoop(CHomeKitApp::kHkStopLoop);
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    EXPECT_EQ(HomeKitAppTestAccess::SessionCount(), 0u);
}

class NoBridgeSource : public zk::homekit::IBridgeAccessorySource {
public:
    void StartAccessories() override {}
    zk::homekit::CAccessoryBase* GetQbBridgeAccessory() override { return nullptr; }
    const HAPAccessory* const* GetVisibleAccessoryData() override { return nullptr; }
    size_t GetNumVisibleAccessories() override { return 0; }
};

// Without a bridge the thread ends and releases what it made; the next start
// works.
TEST_F(AppServerTest, MissingBridgeEndsTheLoopCleanly) {
    ProvideSetupData();
    StartAndAwaitActive();  // provisioned with the bridge's product data
    app->Stop();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    ClearLogFile();
    source.reset();
    NoBridgeSource none;
    app->SetBridgeAccessorySource(&none);
    app->Start();
    ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    EXPECT_NE(ReadLogFile().find("Bridge Accessory Initialization failed!"), std::string::npos)
        << ReadLogFile();
    EXPECT_EQ(app->GetAccessoryServer(), nullptr);
    source = std::make_unique<TestBridgeSource>(3);
    listener.Clear();
    StartAndAwaitActive();
    EXPECT_TRUE(CanConnect(app->GetAccessoryServerPort()));
}

// Readers on other threads while the server is created, started, stopped
// and freed again and again (ThreadSanitizer).
TEST_F(AppServerTest, StateReadersDuringStartsAndStops) {
    ProvideSetupData();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> reads{0};
    for (int i = 0; i < 4; i++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                (void)app->IsAccessoryServerActive();
                (void)app->IsPaired();
                (void)app->IsAccServerStopping();
                reads++;
            }
        });
    }
    for (int round = 0; round < 20; round++) {
        listener.Clear();
        StartAndAwaitActive();
        app->Stop();
        ASSERT_TRUE(app->WaitForLoopThreadEnd(kThreadEndMs));
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace hk::test
