/*
 * Sends command frames to a connected link and checks both sides: the calls the mock plugin gets
 * and the frames the host gets back. Plugin calls happen on the link's own thread, so expectations
 * are set before the frame is sent. FramesUntilFence then sends a keepalive and collects what
 * arrives before its answer, which also shows that the command has been dealt with before the mock
 * is verified.
 */
#include <functional>
#include <future>

#include "HostLinkHarness.h"

namespace hk::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Truly;

constexpr const char* kAck = R"({"cmd":"ack"})";

// `expect` runs before the payload is sent. The frames are compared in order and in full, so an
// extra or missing acknowledgement fails the case.
struct CommandCase {
    const char* name;
    std::string payload;
    std::function<void(MockPlugin&, CCommunicator&)> expect;  // plugin calls
    std::vector<std::string> frames;                          // before the fence's answer
};

TEST_F(HostLinkTest, CommandTable) {
    StartAndConnect();
    // Makes the link ready first; without this the check in the spsRestart case would hold before
    // the command had done anything.
    ASSERT_TRUE(host.SendInit(picojson::value(picojson::object{})));
    // Takes the frames the init causes, so that they do not show up in the first case.
    FramesUntilFence();
    // The mock is a NiceMock, which lets calls without an expectation pass silently. Cases with
    // `none` are therefore judged by their frames.
    const auto none = [](MockPlugin&, CCommunicator&) {};
    // Ids lose everything up to the first dot: "a.b.c" reaches the plugin as "b.c", "a.b" as "b",
    // and "x" without a dot stays whole. The status action id is reduced by 100000, so 100003
    // arrives as 3.
    const std::vector<CommandCase> cases = {
        {"setDO three parts",
         R"({"cmd":"setDO","msg":{"id":"a.b.c","value":true}})",
         [](MockPlugin& p, CCommunicator&) { EXPECT_CALL(p, SetDigitalOut("b.c", true)); },
         {kAck}},
        {"setDO number value",
         R"({"cmd":"setDO","msg":{"id":"a.b","value":1}})",
         none,
         {"log Invalid digital out command!", kAck}},
        {"setDO without dot",
         R"({"cmd":"setDO","msg":{"id":"x","value":false}})",
         [](MockPlugin& p, CCommunicator&) { EXPECT_CALL(p, SetDigitalOut("x", false)); },
         {kAck}},
        {"setAO",
         R"({"cmd":"setAO","msg":{"id":"a.b","value":2.5}})",
         [](MockPlugin& p, CCommunicator&) { EXPECT_CALL(p, SetAnalogOut("b", 2.5)); },
         {kAck}},
        {"setAO text value",
         R"({"cmd":"setAO","msg":{"id":"a.b","value":"1"}})",
         none,
         {"log Invalid analog out command!", kAck}},
        {"setAO without msg", R"({"cmd":"setAO"})", none, {"log Invalid analog out command!", kAck}},
        {"subscribe",
         R"({"cmd":"subscribe","msg":{"ids":["a.b",7,"c"]}})",
         [](MockPlugin& p, CCommunicator&) {
             // The 7 in the list is skipped because it is not text; it does not make the whole
             // command invalid.
             EXPECT_CALL(p, SubscribeToInputs(std::vector<std::string>{"b", "c"}));
         },
         {kAck}},
        {"subscribe without ids",
         R"({"cmd":"subscribe","msg":{}})",
         none,
         {"log Invalid subscribe received!", kAck}},
        {"system status action",
         R"({"cmd":"executeSystemStatusAction","msg":{"id":100003}})",
         [](MockPlugin& p, CCommunicator&) { EXPECT_CALL(p, ExecuteSystemStatusAction(3u)); },
         {kAck}},
        {"system status action text id",
         R"({"cmd":"executeSystemStatusAction","msg":{"id":"x"}})",
         none,
         {"log Invalid SystemStatusAction received!", kAck}},
        {"discover",
         R"({"cmd":"discover"})",
         [](MockPlugin& p, CCommunicator&) { EXPECT_CALL(p, BeginDiscovery()); },
         {kAck}},
        {"spsRestart",
         R"({"cmd":"spsRestart"})",
         [](MockPlugin& p, CCommunicator& l) {
             // The flag is read inside the callback, which fixes the order: the link stops being
             // ready before the plugin hears of the restart.
             EXPECT_CALL(p, QuenboxSpsIsRestarting()).WillOnce([&l] { EXPECT_FALSE(l.IsQuenboxReady()); });
         },
         {kAck}},
        {"unknown command",
         R"({"cmd":"foo"})",
         [](MockPlugin& p, CCommunicator&) {
             // A command without msg is still forwarded, with a JSON null as its message.
             EXPECT_CALL(p, HandleCommand("foo", Truly([](const picojson::value& v) {
                                              return v.is<picojson::null>();
                                          })));
         },
         {"log Forward JSON cmd to plugin foo", kAck}},
        {"array", "[1,2]", none, {"log Not Valid JSON cmd"}},
        {"cmd a number", R"({"cmd":3})", none, {"log Not Valid JSON cmd"}},
        {"null", "null", none, {"log Not Valid JSON 4"}},
        {"number out of range",
         R"({"cmd":"setAO","msg":{"id":"a.b","value":1e400}})",
         none,
         {"log Not Valid JSON 48"}},
    };
    // The number in "Not Valid JSON 4" is the length of the text without its NUL: 4 for null, 48
    // for the command with 1e400. JSON that parses but has no usable cmd gives "Not Valid JSON
    // cmd" instead. None of these is acknowledged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Expectations are cleared after each case, so a call in one case cannot satisfy another.
        // The default for GetVersionString set in the fixture survives this.
        c.expect(plugin, *link);
        ASSERT_TRUE(host.SendFrame(c.payload));
        EXPECT_EQ(FramesUntilFence(), c.frames);
        ::testing::Mock::VerifyAndClearExpectations(&plugin);
    }
}

TEST_F(HostLinkTest, KeepaliveIsAnsweredWithKeepaliveOnly) {
    StartAndConnect();
    ASSERT_TRUE(host.Send("keepalive"));
    auto answer = host.Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, R"({"cmd":"keepalive"})");
    // The direct answer has already been taken, so an empty list means that no ack follows a
    // keepalive.
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

TEST_F(HostLinkTest, PluginWithOnlyThePureOperationsAcknowledgesEverything) {
    // The acknowledgement comes from the link and does not depend on the plugin handling the
    // command. Even the forwarded "foo" is acknowledged.
    StartAndConnect(ShortSettings(), &purePlugin);
    for (const char* payload :
         {R"({"cmd":"setDO","msg":{"id":"a.b","value":true}})",
          R"({"cmd":"setAO","msg":{"id":"a.b","value":1}})", R"({"cmd":"subscribe","msg":{"ids":["a.b"]}})",
          R"({"cmd":"executeSystemStatusAction","msg":{"id":100001}})", R"({"cmd":"spsRestart"})"}) {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(host.SendFrame(payload));
        EXPECT_THAT(FramesUntilFence(), ElementsAre(kAck));
    }
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"foo","msg":{"a":1}})"));
    EXPECT_THAT(FramesUntilFence(), ElementsAre("log Forward JSON cmd to plugin foo", kAck));
}

TEST_F(HostLinkTest, CutOffInitNeverShowsItsToken) {
    StartAndConnect();
    EXPECT_CALL(plugin, HandleReceiveInit(_)).Times(0);
    // The text breaks off before its closing braces, so parsing fails after the token has already
    // been read.
    const std::string cut = R"({"cmd":"init","msg":{"api":{"token":"SECRET-TOKEN-4711","user":"admin")";
    ASSERT_TRUE(host.SendFrame(cut));
    auto frames = FramesUntilFence();
    // The message gives the length of the text and nothing of its content. The exact match covers
    // what the host sees, the search below covers the plugin's log file.
    EXPECT_THAT(frames, ElementsAre("log Not Valid JSON " + std::to_string(cut.size())));
    EXPECT_EQ(ReadLogFile().find("SECRET-TOKEN-4711"), std::string::npos);
}

TEST_F(HostLinkTest, ExitCommandEndsTheLinkWithoutAnswer) {
    std::promise<void> exited;
    // Set before the link starts, because Exit is called from the link's thread and gmock wants
    // expectations in place before the mock is used.
    EXPECT_CALL(plugin, Exit()).WillOnce([&exited] { exited.set_value(); });
    StartAndConnect();
    ASSERT_TRUE(host.Send("exit"));
    EXPECT_TRUE(host.WaitClosed());
    // The connection is closed at this point, so a frame sent before the close would still be
    // found here. There is none, not even an ack.
    EXPECT_FALSE(host.Next(ms(100)).has_value());
    EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace hk::test
