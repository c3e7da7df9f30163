// Init data replaced by the host while other threads read it (meant for the
// ThreadSanitizer build, harmless elsewhere).
#include <atomic>
#include <thread>

#include "HostLinkHarness.h"
#include "support/WaitUntil.h"

namespace hk::test {
namespace {

TEST_F(HostLinkTest, InitFieldsAreSafeToReadWhileReplaced) {
    StartAndConnect();
    std::atomic<bool> done{false};
    std::atomic<size_t> total{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([this, &done, &total, t] {
            size_t sink = 0;
            do {  // at least one pass, however soon the host is done
                sink += std::string(link->GetQuenboxSerial()).size();
                sink += link->GetApiAccessData().token.size();
                sink += link->GetLanguageCode().size() + link->GetPluginId().size();
                sink += link->LoadString(1).size() + link->GetQuenboxVersion();
                sink += static_cast<size_t>(link->GetTimezoneOffset() != 0) + link->IsQuenboxReady();
                zk::plugin::xSystemMessage_t m;
                link->ShowSystemMessage(t, m, "");
                link->SetDigitalIn("in" + std::to_string(t), (sink & 1) != 0, false);
                std::this_thread::yield();
            } while (!done);
            total += sink;  // keeps the reads from being optimised away
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i);
        std::string init = R"({"cmd":"init","msg":{"versions":[{"qb":)" + n + R"(}],"api":{"user":"u)" + n +
                           R"(","token":"t)" + n + R"("},"strings":{"1":"s)" + n + R"("},"serial":"S)" + n +
                           R"(","name":"N)" + n + R"(","lang":"L)" + n + R"(","uuid":"U)" + n +
                           R"(","timezoneOffset":)" + n + "}}";
        ASSERT_TRUE(host.SendFrame(init));
    }
    // The last init has been taken in when its values show.
    EXPECT_TRUE(
        hk::test::WaitUntil([&] { return std::string(link->GetQuenboxSerial()) == "S199"; }, ms(20000)));
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_STREQ(link->GetQuenboxSerial(), "S199");
    EXPECT_EQ(link->GetApiAccessData().token, "t199");
}

}  // namespace
}  // namespace hk::test
