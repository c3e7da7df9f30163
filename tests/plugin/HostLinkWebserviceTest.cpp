#include <future>

#include "HostLinkHarness.h"

namespace hk::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Return;
using zk::plugin::xWebserviceAnswer_t;
using zk::plugin::xWebserviceRequest_t;

constexpr const char* kAck = R"({"cmd":"ack"})";

std::string Answer(int code, uint32_t id, const std::string& value) {
    picojson::object m{{"code", picojson::value(static_cast<double>(code))},
                       {"id", picojson::value(static_cast<double>(id))},
                       {"value", picojson::value(value)}};
    return CFakeHost::Canonical(picojson::value(
        picojson::object{{"cmd", picojson::value("webservice")}, {"msg", picojson::value(m)}}));
}

TEST_F(HostLinkTest, HelpListsBuiltInsInByteOrderWhateverTheCase) {
    StartAndConnect();
    const std::string value = "Possible webservices: exit; help; strings; version; ";
    uint32_t id = host.SendWebservice("HELP");
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: help", Answer(200, id, value), kAck));
}

TEST_F(HostLinkTest, BuiltInsReplacePluginHandlersOfTheSameName) {
    EXPECT_CALL(plugin, SetCommunicator(_)).WillOnce([](zk::plugin::ICommunicator* c) {
        c->RegisterWebservice("Help", [](xWebserviceRequest_t&) {
            return xWebserviceAnswer_t{500, "plugin help"};
        });
        c->RegisterWebservice("status", [](xWebserviceRequest_t& r) {
            return xWebserviceAnswer_t{200, "ok " + r.user};
        });
    });
    StartAndConnect();
    uint32_t help = host.SendWebservice("help");
    uint32_t status = host.SendWebservice("Status", std::nullopt, std::string("bob"));
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: help",
                            Answer(200, help, "Possible webservices: exit; help; status; strings; version; "),
                            kAck, "log Received webservice: status", Answer(200, status, "ok bob"), kAck));
}

TEST_F(HostLinkTest, UnknownWebserviceGoesToThePlugin) {
    StartAndConnect();
    EXPECT_CALL(plugin, HandleWebserviceRequest(Field(&xWebserviceRequest_t::cmd, "nothing")));
    ASSERT_TRUE(host.Send("webservice", picojson::value(picojson::object{{"cmd", picojson::value("nothing")},
                                                                         {"id", picojson::value(5.0)}})));
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: nothing",
                            R"({"cmd":"webservice","msg":{"code":404,"id":5,"value":""}})", kAck));
}

TEST_F(HostLinkTest, InvalidRequestsGetOnlyTheAcknowledgement) {
    StartAndConnect();
    EXPECT_CALL(plugin, HandleWebserviceRequest(_)).Times(0);
    for (const char* payload :
         {R"({"cmd":"webservice","msg":{"cmd":"help"}})",
          R"({"cmd":"webservice","msg":{"cmd":"help","id":"1"}})", R"({"cmd":"webservice","msg":{"id":1}})",
          R"({"cmd":"webservice","msg":{"cmd":3,"id":1}})", R"({"cmd":"webservice","msg":[1]})",
          R"({"cmd":"webservice"})"}) {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(host.SendFrame(payload));
        EXPECT_THAT(FramesUntilFence(), ElementsAre("log Invalid webservice received!", kAck));
    }
}

TEST_F(HostLinkTest, PostHasEscapedLineBreaksDecoded) {
    StartAndConnect();
    struct Case {
        std::string sent;  // the characters after JSON decoding
        std::string received;
    };
    const std::vector<Case> cases = {{"a\\nb", "a\nb"},
                                     {"a\\r\\nb", "a\r\nb"},
                                     {"a\nb", "a\nb"},
                                     {"a\\\\b", "a\\\\b"},
                                     {"a\\rb\\n", "a\rb\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_CALL(plugin, HandleWebserviceRequest(Field(&xWebserviceRequest_t::post, c.received)));
        host.SendWebservice("echo", c.sent);
        FramesUntilFence();
        ::testing::Mock::VerifyAndClearExpectations(&plugin);
    }
}

TEST_F(HostLinkTest, VersionAnswerIsEscapedJsonInsideTheFrame) {
    ON_CALL(plugin, GetVersionString()).WillByDefault(Return("1.0/b"));
    StartAndConnect();
    uint32_t id = host.SendWebservice("version");
    auto frames = FramesUntilFence();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], Answer(200, id, R"({"versions":[{"ZkPlugin":"1.4.2"},{"plugin":"1.0\/b"}]})"));
    EXPECT_NE(frames[1].find(R"(\"plugin\":\"1.0\\/b\")"), std::string::npos);
}

TEST_F(HostLinkTest, StringsInKeyByteOrder) {
    StartAndConnect();
    uint32_t none = host.SendWebservice("strings");
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: strings", Answer(200, none, ""), kAck));
    picojson::value init;
    picojson::parse(init, R"({"versions":[{"qb":1}],"strings":{"2":"b","10":"c","1":"a"}})");
    ASSERT_TRUE(host.SendInit(init));
    FramesUntilFence();
    uint32_t some = host.SendWebservice("strings");
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Received webservice: strings",
                                                Answer(200, some, "1: 'a';10: 'c';2: 'b';"), kAck));
}

TEST_F(HostLinkTest, ExitWebserviceEndsTheLinkUnanswered) {
    std::promise<void> exited;
    EXPECT_CALL(plugin, Exit()).WillOnce([&exited] { exited.set_value(); });
    StartAndConnect();
    ClearLogFile();
    host.SendWebservice("exit", std::nullopt, std::string("admin"), true);
    EXPECT_TRUE(host.WaitClosed());
    auto rest = host.Next(ms(50));
    EXPECT_TRUE(!rest || rest->text == "Received webservice: exit") << rest->text;
    EXPECT_FALSE(host.WaitForCmd("webservice", ms(50)));
    EXPECT_FALSE(host.WaitForCmd("ack", ms(50)));
    EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ReadLogFile().find("Destructive webservice 'exit' requested by user 'admin' (extern)"),
              std::string::npos);
}

}  // namespace
}  // namespace hk::test
