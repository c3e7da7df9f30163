#pragma once
// What the provisioning tests share: a plugin storage of their own, a bridge
// as the accessory factory would give it, and record helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "hap/api/HAPAccessory.h"
#include "hap/api/HAPAccessorySetup.h"
#include "homekit/HomeKitApp.h"
#include "homekit/KeyValueStore.h"
#include "support/ModelTestDoubles.h"
#include "support/TestBridgeSource.h"
#include "support/TestRoot.h"
#include "utils/FSHandler.h"

namespace hk::test {

inline std::string KVRecord(uint8_t key) {
    return zk::utils::FSHandler::GetKVStoragePath(zk::homekit::KVRecordName(0x40, key));
}
inline std::string PageFile(const std::string& name) {
    return zk::utils::FSHandler::GetStoragePath() + "web/" + name;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The payload built from the stored "40.12" and "40.11" records.
inline std::string PayloadFromRecords() {
    std::string code = ReadWholeFile(KVRecord(0x12)), id = ReadWholeFile(KVRecord(0x11));
    if (code.size() != sizeof(HAPSetupCode) || id.size() != sizeof(HAPSetupID)) return "";
    HAPSetupCode c;
    HAPSetupID i;
    std::copy(code.begin(), code.end(), c.stringValue);
    std::copy(id.begin(), id.end(), i.stringValue);
    HAPAccessoryProductData pd{};
    HAPSetupPayload p;
    HAPAccessorySetupGetSetupPayload(&p, &c, &i, nullptr, &pd, 2, kHAPAccessoryCategory_Bridges);
    return p.stringValue;
}

class ProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        using zk::utils::FSHandler;
        ASSERT_TRUE(FSHandler::SetPluginId("0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9"));
        // The application lives as long as the process and the storage as
        // long as the binary: each test starts without records, page or setup
        // data, as a fresh process on a fresh root.
        FSHandler::Delete(FSHandler::GetKVStoragePath(""));
        FSHandler::Delete("web/homekit.html");
        FSHandler::Delete("web/homekit.svg");
        HomeKitAppTestAccess::ForgetSetupData();
        app->SetSetupPageLayout(zk::homekit::CHomeKitApp::xSetupPageLayout_t{});
        bridgeSource = std::make_unique<TestBridgeSource>(0);
        ClearLogFile();
    }
    // Steps 4 and 5 of the run loop thread's start.
    bool RunProvisioningSteps() {
        if (!app->IsProvisioned() && !app->Provision()) return false;
        return app->IsSetupCodeFileReady() || app->CreateSetupCodeFile();
    }
    zk::homekit::CHomeKitApp* app = zk::homekit::CHomeKitApp::Instance();
    std::unique_ptr<TestBridgeSource> bridgeSource;
};

}  // namespace hk::test
