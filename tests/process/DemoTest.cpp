// The README's run command ends with tools/demo.sh; run it against this build.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/PluginProcess.h"

TEST(Demo, PrintsWhatAPhoneNeedsToPair) {
    std::string cmd = std::string(HK_SOURCE_DIR) + "/tools/demo.sh " + HK_BINARY_DIR + " --smoke </dev/null 2>&1";
    std::string out;
    ASSERT_EQ(hk::test::RunShell(cmd, out), 0) << out;
    for (const char* line : {R"(\nSetup code:    \d{3}-\d{2}-\d{3}\n)", R"(\nSetup payload: X-HM://[0-9A-Z]{9}DEMO\n)",
                             R"(\nSetup page:    /.+/sys/addonData/1a2b3c4d-0001-0002-0003040506070809/web/homekit\.html\n)",
                             R"(\nHAP port:      [1-9]\d*\n)", R"(\nDNS-SD:        (advertised|not advertised).*\n)",
                             R"(\nhkplugin exit status: 0\n)"}) {
        EXPECT_TRUE(std::regex_search("\n" + out, std::regex(line))) << line << "\n" << out;
    }
}
