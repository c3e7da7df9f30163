/*
 * Checks the hooks that sit in front of the file-backed key-value store: in domain 0x40 the setup
 * id (0x11), the token UUID (0x20) and the token (0x21) are answered from memory held by two
 * process-wide singletons. The Hooks tests go through the public store calls, so they see which
 * source wins and what reaches the disk. The HomeKitAppSlices tests call the singletons directly,
 * without a store, and check sizes and log lines. Because the singletons outlive a test, the
 * fixture has to empty them before each of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hap/api/HAPPlatform.h"
#include "hap/api/HAPPlatformKeyValueStore.h"
#include "homekit/HomeKitApp.h"
#include "homekit/KVStoreHooks.h"
#include "homekit/MFiTokenHandler.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"

using zk::homekit::CHomeKitApp;
using zk::homekit::CMFiTokenHandler;

namespace {

// The application's setup data and the held token live as long as the
// process: each test starts without them, as a fresh process does.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        hk::test::HomeKitAppTestAccess::ForgetSetupData();
        CMFiTokenHandler::Instance()->UpdateInternalToken(nullptr, 0);
        root = dir / "kv";
        HAPPlatformKeyValueStoreOptions o{root.c_str()};
        ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&store, &o), kHAPError_None);
        store.getHook = zk::homekit::KVStoreGet;
        store.setHook = zk::homekit::KVStoreSet;
        hk::test::ClearLogFile();
    }
    std::string Get(uint8_t d, uint8_t k, size_t max) {
        std::vector<char> buf(max + 1, 0);
        size_t n = 0;
        bool found = false;
        EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, d, k, buf.data(), max, &n, &found), kHAPError_None);
        return found ? std::string(buf.data(), n) : "<none>";
    }
    hk::test::TempDir dir;
    std::string root;
    HAPPlatformKeyValueStore store{};
};

// The id is stored as 4 characters but read as 5 bytes, the last one NUL. Once received, the value
// in memory hides the file record without rewriting it: 40.11 still holds FILE at the end.
TEST_F(Hooks, SetupIdFromFileUntilReceivedThenFromMemory) {
    // The hooks are bypassed for writing 40.11: it is a file record.
    ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, 0x40, 0x11, "FILE", 5), kHAPError_None);
    EXPECT_EQ(Get(0x40, 0x11, 5), std::string("FILE", 5));
    ASSERT_TRUE(CHomeKitApp::Instance()->StoreSetupId("7OSX", 4));
    EXPECT_EQ(Get(0x40, 0x11, 5), std::string("7OSX", 5));
    EXPECT_EQ(hk::test::ReadWholeFile(root + "/40.11"), std::string("FILE", 5));
}

// With room for 10 bytes the 16-byte UUID in memory does not fit, so the hook logs that and the
// 9-byte file record answers. With room for 16 the same call gets the value from memory.
TEST_F(Hooks, TokenUuidTooLargeForTheCallerFallsBackToTheFile) {
    ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, 0x40, 0x20, "file-uuid", 9), kHAPError_None);
    const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(CHomeKitApp::Instance()->StoreMFiTokenUuid(uuid, 16));
    EXPECT_EQ(Get(0x40, 0x20, 10), "file-uuid");
    EXPECT_NE(hk::test::ReadLogFile().find("Failed to get from KV Store, data stored exceeds available "
                                           "target storage size! Has 16, max: 10"),
              std::string::npos);
    EXPECT_EQ(Get(0x40, 0x20, 16), std::string(reinterpret_cast<const char*>(uuid), 16));
}

TEST_F(Hooks, TokenGoesToTheTokenStoreAndNeverToAFile) {
    const std::string token(300, 'T');
    ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, 0x40, 0x21, token.data(), token.size()), kHAPError_None);
    EXPECT_EQ(access((root + "/40.21").c_str(), F_OK), -1);
    EXPECT_TRUE(CMFiTokenHandler::Instance()->HasToken(nullptr));
    size_t n = 0;
    bool found = false;
    // A read with size 0 only asks for the length; it reports found and 300 without writing to the
    // buffer.
    char dummy;
    ASSERT_EQ(HAPPlatformKeyValueStoreGet(&store, 0x40, 0x21, &dummy, 0, &n, &found), kHAPError_None);
    EXPECT_TRUE(found);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(Get(0x40, 0x21, 300), token);
    // A token that does not fit is reported as not found instead of being cut, since a part of it
    // would be useless.
    EXPECT_EQ(Get(0x40, 0x21, 100), "<none>");
    std::string log = hk::test::ReadLogFile();
    EXPECT_NE(log.find("GetMFiToken failed, maxBytes too small100! Requires 300"), std::string::npos);
    // The log may name sizes but must hold no bytes of the token, which is made of T only.
    EXPECT_EQ(log.find("TTTT"), std::string::npos);
}

// Being provisioned takes both parts, the UUID and the token. Each is added on its own, so the
// check in between shows that the UUID alone is not enough.
TEST_F(Hooks, SoftwareTokenIsProvisionedThroughTheHooks) {
    HAPPlatformMFiTokenAuth auth{};
    HAPPlatformMFiTokenAuthOptions o{&store};
    HAPPlatformMFiTokenAuthCreate(&auth, &o);
    EXPECT_FALSE(HAPPlatformMFiTokenAuthIsProvisioned(&auth));
    const uint8_t uuid[16] = {7};
    ASSERT_TRUE(CHomeKitApp::Instance()->StoreMFiTokenUuid(uuid, 16));
    EXPECT_FALSE(HAPPlatformMFiTokenAuthIsProvisioned(&auth));  // no token yet
    ASSERT_TRUE(CMFiTokenHandler::Instance()->UpdateInternalToken("token", 5));
    EXPECT_TRUE(HAPPlatformMFiTokenAuthIsProvisioned(&auth));
    EXPECT_EQ(access((root + "/40.21").c_str(), F_OK), -1);
}

// The four ids fail for different reasons: too short, too long, lower case, and a dash. All of
// them log the same line, which is therefore counted four times.
TEST(HomeKitAppSlices, SetupIdRule) {
    hk::test::ClearLogFile();
    auto* app = CHomeKitApp::Instance();
    for (const char* bad : {"7OS", "7OSXY", "ab12", "AB-1"}) {
        EXPECT_FALSE(app->StoreSetupId(bad, std::string(bad).size())) << bad;
    }
    std::string log = hk::test::ReadLogFile();
    size_t count = 0;
    // Stepping one past each hit makes the next search find the following line instead of the same
    // one again.
    for (size_t p = 0;
         (p = log.find("   failed to store setupid - requires at least 4 chars", p)) != std::string::npos;
         p++) {
        count++;
    }
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(app->StoreSetupId("7OSX", 4));
    char buf[5];
    size_t n = 0;
    bool found = false;
    ASSERT_TRUE(app->GetAppKVStore(0x40, 0x11, buf, sizeof buf, &n, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("7OSX\0", 5));
}

// 16 bytes is the smallest size taken; a longer input passes as well, and 15 is refused.
TEST(HomeKitAppSlices, TokenUuidSizes) {
    hk::test::ClearLogFile();
    auto* app = CHomeKitApp::Instance();
    std::vector<uint8_t> bytes(17, 0xAB);
    EXPECT_TRUE(app->StoreMFiTokenUuid(bytes.data(), 16));
    EXPECT_TRUE(app->StoreMFiTokenUuid(bytes.data(), 17));
    EXPECT_FALSE(app->StoreMFiTokenUuid(bytes.data(), 15));
    EXPECT_NE(hk::test::ReadLogFile().find("   failed to store mfi token UUID - requires at least 17 bytes"),
              std::string::npos);
}

// The limit is inclusive: 2048 bytes pass, 2049 do not. The two buffers have different fill bytes,
// so a refused token that had overwritten even a part of the held one would show in the
// comparison.
TEST(HomeKitAppSlices, TokenSizeLimit) {
    hk::test::ClearLogFile();
    auto* tokens = CMFiTokenHandler::Instance();
    std::vector<uint8_t> max(2048, 0x5A), over(2049, 0x11);
    EXPECT_TRUE(tokens->UpdateInternalToken(max.data(), max.size()));
    EXPECT_FALSE(tokens->UpdateInternalToken(over.data(), over.size()));
    EXPECT_NE(hk::test::ReadLogFile().find("   token exceeds max size 2048, has : 2049"), std::string::npos);
    std::vector<uint8_t> out(2048);
    size_t n = 0;
    ASSERT_TRUE(tokens->GetToken(out.data(), &n, out.size()));
    EXPECT_EQ(n, 2048u);
    EXPECT_EQ(out, max);
    // Refused from HomeKit as well: the held token stays (and nothing is sent without a host link).
    tokens->TokenUpdatedFromHomeKit(over.data(), over.size());
    ASSERT_TRUE(tokens->GetToken(out.data(), &n, out.size()));
    EXPECT_EQ(out, max);
}

}  // namespace
