// libcurl loaded on first use: a library that cannot be loaded fails every
// transfer without a crash and says why once, and the form encoding that
// needs no library matches libcurl's byte for byte.
#include <dlfcn.h>

#include "OAuthTestHarness.h"
#include "plugin/CurlLibrary.h"
#include "support/LogLines.h"

namespace hk::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zk::plugin::CCurlLibrary;

TEST_F(OAuthTest, UnloadableCurlFailsEveryTransfer) {
    struct Case {
        std::string name;
        std::string file;
        std::string why;  // part of the error line
    };
    const std::vector<Case> cases = {
        {"missing file", "libhk-no-such-curl.so.4", "libhk-no-such-curl.so.4"},
        {"missing functions", "libc.so.6", "undefined symbol: curl_global_init"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        CCurlLibrary library(c.file);
        settings.curlLibrary = &library;
        ApplySettings();
        CCommunicator::sZkHelperRequestId.clear();
        EXPECT_EQ(Acquire(), 3);
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Auth file not found", "log Curl error 2",
                                                    "log OAuth init failed with status code 0"));
        // A due refresh: its token is encoded without the library, then its
        // transfer fails the same way.
        {
            std::lock_guard<std::mutex> lock(token.mtx);
            token.refresh_token = Secret("ref/x+" + std::to_string(i));
            token.expires_in = 0;
            token.token_start = 0;
        }
        EXPECT_EQ(Refresh(), 8);
        EXPECT_THAT(FramesUntilFence(),
                    ElementsAre("log Curl error 2", "log OAuth token request failed with status code 0"));
        // Two transfers, one line.
        auto lines = LogTexts("Curl");
        ASSERT_EQ(lines.size(), i + 1);
        EXPECT_THAT(lines.back(), AllOf(StartsWith("libcurl could not be loaded: "), HasSubstr(c.why)));
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(CurlLibraryTest, EscapeMatchesLibcurl) {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto escape = reinterpret_cast<decltype(&::curl_easy_escape)>(::dlsym(handle, "curl_easy_escape"));
    auto release = reinterpret_cast<decltype(&::curl_free)>(::dlsym(handle, "curl_free"));
    ASSERT_TRUE(escape && release);

    std::vector<std::string> values = {"", "c0de+/&=x ~._-AZaz09"};
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        values.push_back(std::string(1, static_cast<char>(b)));
        everyByte.push_back(static_cast<char>(b));
    }
    values.push_back(everyByte);
    for (const std::string& v : values) {
        char* expected = escape(nullptr, v.data(), static_cast<int>(v.size()));
        ASSERT_NE(expected, nullptr);
        std::string ours = "stale";
        EXPECT_TRUE(CCurlLibrary::Escape(v, ours));
        EXPECT_EQ(ours, expected) << "value of " << v.size() << " bytes, first "
                                  << (v.empty() ? -1 : static_cast<unsigned char>(v[0]));
        release(expected);
    }
    // Left loaded, as the plugin leaves it: libcurl is not made to be unloaded.
}

}  // namespace
}  // namespace hk::test
