// The README's run command ends with tools/demo.sh; run it against this build.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "hap/api/HAPPlatformKeyValueStore.h"
#include "hap/server/HAPPairingStore.h"
#include "support/PluginProcess.h"
#include "support/TestRoot.h"

namespace {

const std::string kDemo = std::string(HK_SOURCE_DIR) + "/tools/demo.sh " + HK_BINARY_DIR;

// The plugin's word on DNS-SD without the log's padding.
const char kDnssdLine[] = R"(\nDNS-SD:        (advertised as "[^"]*[^" ]"|not advertised: .*[^ ])\n)";

std::string HapPort(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(\nHAP port:      (\d+)\n)")) ? m[1].str() : "";
}

void ExpectLines(const std::string& out, std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        EXPECT_TRUE(std::regex_search("\n" + out, std::regex(line))) << line << "\n" << out;
    }
}

TEST(Demo, PrintsWhatAPhoneNeedsToPair) {
    std::string out;
    ASSERT_EQ(hk::test::RunShell(kDemo + " --smoke </dev/null 2>&1", out), 0) << out;
    ExpectLines(
        out, {R"(\nSetup code:    \d{3}-\d{2}-\d{3}\n)", R"(\nSetup payload: X-HM://[0-9A-Z]{9}DEMO\n)",
              R"(\nSetup page:    /.+/sys/addonData/1a2b3c4d-0001-0002-0003040506070809/web/homekit\.html\n)",
              R"(\nHAP port:      [1-9]\d*\n)", kDnssdLine, R"(\nhkplugin exit status: 0\n)"});
}

// The root is kept and a controller has paired by the next run: there is no
// setup code to show, and the bridge serves as before, on the same port.
TEST(Demo, ASecondRunOnAPairedRoot) {
    hk::test::TempDir dir;
    const std::string run = kDemo + " --root " + dir.path() + " --smoke </dev/null 2>&1";
    std::string out;
    ASSERT_EQ(hk::test::RunShell(run, out), 0) << out;
    const std::string firstPort = HapPort(out);
    ASSERT_NE(firstPort, "") << out;
    {
        const std::string kv = dir / "sys/addonData/1a2b3c4d-0001-0002-0003040506070809/kvStore";
        HAPPlatformKeyValueStore store{};
        HAPPlatformKeyValueStoreOptions options{kv.c_str()};
        HAPPlatformKeyValueStoreCreate(&store, &options);
        hap::Identity identity;
        ASSERT_TRUE(hap::LoadOrCreateIdentity(&store, &identity));
        hap::Pairing pairing;
        pairing.identifier = "AAAAAAAA-0000-0000-0000-000000000001";
        std::memset(pairing.publicKey, 7, sizeof pairing.publicKey);
        pairing.permissions = 1;
        ASSERT_EQ(hap::AddPairing(&store, 16, &pairing), hap::AddPairingResult::Added);
    }
    ASSERT_EQ(hk::test::RunShell(run, out), 0) << out;
    ExpectLines(out, {R"(\nSetup code:    \(already paired\)\n)", R"(\nHAP port:      [1-9]\d*\n)",
                      kDnssdLine, R"(\nhkplugin exit status: 0\n)"});
    EXPECT_EQ(HapPort(out), firstPort) << out;
    EXPECT_EQ(out.find("Setup payload:"), std::string::npos) << out;
}

}  // namespace
