// The README's run command ends with tools/demo.sh; run it against this build.
#include <gtest/gtest.h>

#include <string>

#include "support/PluginProcess.h"

TEST(Demo, RunsAndShowsTheAnswers) {
    std::string cmd = std::string(HK_SOURCE_DIR) + "/tools/demo.sh " + HK_BINARY_DIR + " 2>&1";
    std::string out;
    EXPECT_EQ(hk::test::RunShell(cmd, out), 0) << out;
    for (const char* text : {R"(< msg {"cmd":"init","msg":{"versions":[{"ZkPlugin":"1.4.2"},{"plugin":"1.0.0"}]}})",
                             R"("value":"Possible webservices: crash; exit; help; strings; version; "})",
                             R"("value":"{\"versions\":[{\"ZkPlugin\":\"1.4.2\"},{\"plugin\":\"1.0.0\"}]}"})",
                             R"("value":"1: 'Apple Home';10: 'Pairing';2: 'Bridge';"})",
                             "= hkplugin exit status: 0"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}
