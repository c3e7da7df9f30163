/*
 * Plays the host against a running link: tests connect a fake host, send webservice requests and
 * compare the returned frames, in order, with expected texts. A request that is served gives a log
 * frame, an answer frame and an acknowledgement; a malformed one gives a log frame and the
 * acknowledgement. Reading up to a fence makes a surplus frame fail the comparison as well as an
 * absent one. Plugin behaviour comes from mock expectations, which have to be set before the call
 * they match, so handlers given through SetCommunicator are prepared before the link starts.
 */
#include <atomic>
#include <future>

#include "HostLinkHarness.h"
#include "support/WaitUntil.h"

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

// Builds the expected answer as text, since the tests compare frames as strings. The numbers go
// through double, picojson's number type, which holds every uint32_t id exactly.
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
    // Sent in upper case, yet the log line and the lookup use "help", so the name is lowered
    // before either happens.
    uint32_t id = host.SendWebservice("HELP");
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: help", Answer(200, id, value), kAck));
}

TEST_F(HostLinkTest, BuiltInsReplacePluginHandlersOfTheSameName) {
    EXPECT_CALL(plugin, SetCommunicator(_)).WillOnce([](zk::plugin::ICommunicator* c) {
        // Differs from the built-in only in case. If the plugin's handler won, the answer would be
        // 500 "plugin help"; the expected list is the built-in's, and it names "help" once.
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
    // Built by hand so that the id is a fixed 5 and the whole answer can be written as a literal.
    ASSERT_TRUE(host.Send("webservice", picojson::value(picojson::object{{"cmd", picojson::value("nothing")},
                                                                         {"id", picojson::value(5.0)}})));
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: nothing",
                            R"({"cmd":"webservice","msg":{"code":404,"id":5,"value":""}})", kAck));
}

TEST_F(HostLinkTest, InvalidRequestsGetOnlyTheAcknowledgement) {
    StartAndConnect();
    // None of these requests may reach the plugin, although an unknown name with a valid id would.
    EXPECT_CALL(plugin, HandleWebserviceRequest(_)).Times(0);
    // In turn: no id, an id that is a string, no cmd, a cmd that is a number, a msg that is an
    // array, and no msg at all.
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
    // In C++ source "a\\nb" is a, backslash, n, b, and arrives as a, line feed, b. A real line
    // feed passes unchanged, and so do two backslashes before a b, because only the \r and \n
    // sequences are decoded here.
    const std::vector<Case> cases = {{"a\\nb", "a\nb"},
                                     {"a\\r\\nb", "a\r\nb"},
                                     {"a\nb", "a\nb"},
                                     {"a\\\\b", "a\\\\b"},
                                     {"a\\rb\\n", "a\rb\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // Verified and cleared at the end of each turn, so a missing call is reported under the
        // trace of its own case.
        EXPECT_CALL(plugin, HandleWebserviceRequest(Field(&xWebserviceRequest_t::post, c.received)));
        host.SendWebservice("echo", c.sent);
        // The frames don't matter here; reading up to the fence makes sure the request was handled
        // before the mock is verified.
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
    // The value is itself JSON text, with the slash written as \/. Placed as a string in the
    // frame, its quotes and backslash are escaped once more, so 1.0\/b reads 1.0\\/b there, which
    // the next check looks for.
    EXPECT_EQ(frames[1], Answer(200, id, R"({"versions":[{"ZkPlugin":"1.4.2"},{"plugin":"1.0\/b"}]})"));
    EXPECT_NE(frames[1].find(R"(\"plugin\":\"1.0\\/b\")"), std::string::npos);
}

TEST_F(HostLinkTest, StringsInKeyByteOrder) {
    StartAndConnect();
    uint32_t none = host.SendWebservice("strings");
    EXPECT_THAT(FramesUntilFence(),
                ElementsAre("log Received webservice: strings", Answer(200, none, ""), kAck));
    picojson::value init;
    // The keys are texts, so "10" sorts before "2": the byte '1' is lower than '2'. Numeric order
    // would give 1, 2, 10.
    picojson::parse(init, R"({"versions":[{"qb":1}],"strings":{"2":"b","10":"c","1":"a"}})");
    ASSERT_TRUE(host.SendInit(init));
    // Drains what the init message caused, so that the next comparison starts with the frames of
    // its own request.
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
    // The log frame may or may not get out before the link closes, so both outcomes pass. The
    // message after the check is evaluated only on failure, when rest does hold a frame.
    auto rest = host.Next(ms(50));
    EXPECT_TRUE(!rest || rest->text == "Received webservice: exit") << rest->text;
    EXPECT_FALSE(host.WaitForCmd("webservice", ms(50)));
    EXPECT_FALSE(host.WaitForCmd("ack", ms(50)));
    // Waits, because the plugin's Exit may run after the host has already seen the connection
    // close.
    EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ReadLogFile().find("Destructive webservice 'exit' requested by user 'admin' (extern)"),
              std::string::npos);
}

// Replies go only to the connection that asked. A host sends 2,000
// "status" requests without reading and goes; the next host, whose ids start
// at 1 again, gets the log texts and the plugin's own messages that were
// still queued, in order, but no answer or acknowledgement of the old
// requests, and its own "status" is answered right after them.
TEST_F(HostLinkTest, RepliesQueuedForAHostThatWentNeverReachTheNext) {
    constexpr int kRequests = 2000;
    std::atomic<int> calls{0};
    EXPECT_CALL(plugin, SetCommunicator(_)).WillOnce([&calls](zk::plugin::ICommunicator* c) {
        c->RegisterWebservice("status", [&calls](xWebserviceRequest_t&) {
            return xWebserviceAnswer_t{200, "call " + std::to_string(++calls)};
        });
    });
    auto settings = ShortSettings();
    settings.busyPollMs = 1;  // still one frame per turn, with no 10 ms wait between turns
    ClearLogFile();
    StartAndConnect(settings);
    for (int i = 0; i < kRequests; ++i) ASSERT_NE(host.SendWebservice("status"), 0u);
    // All requests have been handled at this point, while their replies are still waiting for a
    // host that doesn't read.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == kRequests; }, std::chrono::seconds(60)));
    // Queued behind the old replies, as the plugin reports while a host goes.
    link->IdentifyQuenbox(true);
    // Together with the call above, this queues the three frames expected in "others" further
    // down.
    link->SetOnlineState(true, false);
    host.Close();
    // The next host connects only after the link has dropped the old one. The log file was cleared
    // before the start, so the line found belongs to this run.
    ASSERT_TRUE(WaitUntil(
        [] { return ReadLogFile().find("Host link connected -> listening") != std::string::npos; }));

    CFakeHost next;
    ASSERT_TRUE(next.Connect(path));
    const uint32_t id = next.SendWebservice("status");
    ASSERT_EQ(id, 1u);
    // The id alone can't tell the answers apart, as the old host's first request had id 1 too. The
    // handler's counter can: the old answers carry "call 1" to "call 2000", this one "call 2001".
    const std::string mine = Answer(200, id, "call " + std::to_string(kRequests + 1));
    std::vector<std::string> before;
    for (;;) {
        auto f = next.Next(std::chrono::seconds(60));
        ASSERT_TRUE(f) << "no answer after " << before.size() << " frames";
        const std::string text = (f->type == 1 ? "log " : "") + f->text;
        if (text == mine) break;
        before.push_back(text);
    }
    auto ack = next.Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text, kAck);
    size_t logs = 0, answers = 0, acks = 0;
    std::vector<std::string> others;
    for (const std::string& text : before) {
        if (text == "log Received webservice: status") {
            ++logs;
        } else if (text.rfind(R"({"cmd":"webservice",)", 0) == 0) {
            ++answers;
        } else if (text == kAck) {
            ++acks;
        } else {
            others.push_back(text);
        }
    }
    EXPECT_EQ(answers, 0u) << "answers to the old host's requests";
    EXPECT_EQ(acks, 0u) << "acknowledgements of the old host's requests";
    EXPECT_THAT(others,
                ElementsAre(R"({"cmd":"identifyStart"})", R"({"cmd":"onlineState","msg":{"state":true}})",
                            "log Quenbox has connected!"));
    // One of these log texts belongs to the new host's own request, so at least two are needed to
    // show that old ones were still queued. The new one must be the last frame before the answer.
    EXPECT_GT(logs, 1u) << "no log text of the old requests was left to send";
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "log Received webservice: status");
    EXPECT_THAT(FramesUntilFence(next), IsEmpty());
    EXPECT_THAT(next.Violations(), IsEmpty());
}

}  // namespace
}  // namespace hk::test
