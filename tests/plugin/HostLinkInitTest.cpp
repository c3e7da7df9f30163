/*
 * Covers the host's init message: the order of the frames around the reply, the data handed to the
 * plugin, the values the getters return and how later inits change them. The link handles an init
 * on its own thread, so each test runs a fence after sending it and before reading any getter. The
 * reply shows that the plugin has been told, and the stored values last until another init
 * replaces them.
 */
#include "HostLinkHarness.h"

namespace hk::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// picojson::parse returns an error text that is empty on success. A bad literal in a test is
// reported here together with its text.
picojson::value Json(const std::string& text) {
    picojson::value v;
    EXPECT_TRUE(picojson::parse(v, text).empty()) << text;
    return v;
}

// The plugin's version 1.0.0 comes from the fixture's default for GetVersionString.
constexpr const char* kInitReply =
    R"({"cmd":"init","msg":{"versions":[{"ZkPlugin":"1.4.2"},{"plugin":"1.0.0"}]}})";

TEST_F(HostLinkTest, InitOrderPluginFramesReplyInputsOnlineState) {
    StartAndConnect();
    // The inputs are set before the init. Whatever they cause now is taken by the fence, so the
    // list below holds only what the init brings about.
    link->SetAnalogIn("a", 1.5, false);
    link->SetDigitalIn("b", true, false);
    FramesUntilFence();
    // Frames the plugin queues in this call come before the reply, so the link queues its reply
    // only after the call has returned.
    EXPECT_CALL(plugin, HandleReceiveInit(_)).WillOnce([this](std::string) {
        link->Log("plugin line");
        std::map<std::string, picojson::value> m{{"x", picojson::value(1.0)}};
        link->SendMessage("pluginMsg", m);
    });
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":12}]})")));
    // The remembered inputs follow the reply and the online state comes last. The double 1.0 is
    // written as 1.
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log plugin line", R"({"cmd":"pluginMsg","msg":{"x":1}})",
                                                kInitReply, R"({"cmd":"setAI","msg":{"id":"a","value":1.5}})",
                                                R"({"cmd":"setDI","msg":{"id":"b","value":true}})",
                                                R"({"cmd":"onlineState","msg":{"state":false}})"));
    EXPECT_EQ(link->GetQuenboxVersion(), 12u);
}

TEST_F(HostLinkTest, InitDataReachesThePluginAsEscapedJson) {
    StartAndConnect();
    {
        ::testing::InSequence seq;
        // The data object is passed on as newly written JSON, in which picojson escapes each
        // slash. An init without data hands over the text "null", not an empty string.
        EXPECT_CALL(plugin, HandleReceiveInit(R"({"url":"http:\/\/x\/y"})"));
        EXPECT_CALL(plugin, HandleReceiveInit("null"));
    }
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":1}],"data":{"url":"http://x/y"}})")));
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":1}]})")));
    FramesUntilFence();
}

TEST_F(HostLinkTest, InitWithoutVersionIsRefused) {
    StartAndConnect();
    EXPECT_CALL(plugin, HandleReceiveInit(_)).Times(0);
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[],"serial":"S1"})")));
    // The refusal is the only frame: no reply is sent and the serial in the message is not stored.
    // The link still counts as ready afterwards.
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log No Version in INIT-Package!"));
    EXPECT_TRUE(link->IsQuenboxReady());
    EXPECT_EQ(link->GetQuenboxVersion(), 0u);
    EXPECT_STREQ(link->GetQuenboxSerial(), "");
}

TEST_F(HostLinkTest, GettersBeforeAndAfterInit) {
    StartAndConnect();
    EXPECT_STREQ(link->GetQuenboxSerial(), "");
    EXPECT_EQ(link->GetApiAccessData().user, "");
    EXPECT_EQ(link->GetApiAccessData().httpPort, 0u);
    EXPECT_EQ(link->GetLanguageCode(), "");
    EXPECT_EQ(link->GetPluginId(), "");
    EXPECT_EQ(link->GetQuenboxVersion(), 0u);
    EXPECT_EQ(link->GetTimezoneOffset(), 0);
    EXPECT_FALSE(link->IsQuenboxReady());

    // Two values test the conversion: the string table has a number under "n", which is not text
    // and reads back as empty, and the offset has a fraction.
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":14010203}],
        "api":{"user":"u","token":"t","httpPort":80,"httpsPort":443},
        "strings":{"12":"twelve","n":3},"serial":"S1","name":"Box","lang":"DEU",
        "uuid":"id-1","timezoneOffset":-3600.7})")));
    FramesUntilFence();
    EXPECT_STREQ(link->GetQuenboxSerial(), "S1");
    const auto& api = link->GetApiAccessData();
    EXPECT_EQ(api.user, "u");
    EXPECT_EQ(api.token, "t");
    EXPECT_EQ(api.httpPort, 80u);
    EXPECT_EQ(api.httpsPort, 443u);
    EXPECT_EQ(link->GetLanguageCode(), "DEU");
    EXPECT_EQ(link->GetPluginId(), "id-1");
    EXPECT_EQ(link->GetQuenboxVersion(), 14010203u);
    // The fraction is cut off towards zero; rounding down would give -3601.
    EXPECT_EQ(link->GetTimezoneOffset(), -3600);
    EXPECT_EQ(link->LoadString(12), "twelve");
    EXPECT_EQ(link->LoadString(12), link->LoadString("12"));
    EXPECT_EQ(link->LoadString("n"), "");
}

TEST_F(HostLinkTest, LaterInitsKeepReplaceAndClear) {
    StartAndConnect();
    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":1}],"strings":{"1":"a"},"serial":"S1",
        "api":{"user":"u","token":"t1"}})")));
    FramesUntilFence();
    // The pointer and the reference are kept across the next inits on purpose. Callers may hold
    // them, so the link must leave old values in place and not overwrite them.
    const char* oldSerial = link->GetQuenboxSerial();
    const zk::plugin::xApiAccess_t& oldApi = link->GetApiAccessData();

    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":1}],"api":{"token":"t2"}})")));
    FramesUntilFence();
    // Members missing from an init keep their values, also inside api: the user stays while the
    // token changes.
    EXPECT_EQ(link->LoadString(1), "a");
    EXPECT_EQ(link->GetApiAccessData().user, "u");
    EXPECT_EQ(link->GetApiAccessData().token, "t2");
    EXPECT_EQ(oldApi.token, "t1");

    ASSERT_TRUE(host.SendInit(Json(R"({"versions":[{"qb":1}],"strings":{},"serial":"S2"})")));
    FramesUntilFence();
    // A table that is present but empty clears the strings, unlike one that is missing.
    EXPECT_EQ(link->LoadString(1), "");
    EXPECT_STREQ(link->GetQuenboxSerial(), "S2");
    EXPECT_STREQ(oldSerial, "S1");
}

}  // namespace
}  // namespace hk::test
