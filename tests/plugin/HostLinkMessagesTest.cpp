/*
 * Checks the exact text of the JSON frames a connected link sends to its host, and the writer that
 * produces that text. The message table makes its calls one after another on a single link and
 * compares the frames that come out of each, so what an earlier case sent decides whether a later
 * one sends anything. The writer test needs no connection and covers default children and numbers
 * that are not finite. The last two tests cover inputs: values that must be refused, and an id
 * that is used first as one kind and then as another.
 */
#include <cmath>
#include <functional>

#include "HostLinkHarness.h"
#include "plugin/HostJsonWriter.h"

namespace hk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zk::plugin::xChild_t;

// Keys stand in alphabetical order, and a child without children has no "childs" key. The rangeMin
// here is the smallest positive normal double, not the most negative one.
constexpr const char* kDefaultLeaf =
    R"({"connectType":0,"defaultCat":0,"defaultRoom":0,"desc":"","descLong":"","devType":"","id":"",)"
    R"("learnErrorReason":"","name":"","needCategory":true,"needRoom":true,"rangeMax":1.7976931348623157e+308,)"
    R"("rangeMin":2.2250738585072014e-308,"stepSize":0.001,"type":"di","unit":""})";

struct MessageCase {
    const char* name;
    // Runs against the link that all cases share, so it may rely on state left by the cases before
    // it.
    std::function<void(CCommunicator&)> act;
    // The complete frames in the order sent; an empty list means the call must send nothing.
    std::vector<std::string> frames;
};

TEST_F(HostLinkTest, MessageTable) {
    StartAndConnect();
    // The name given here comes back as "affectedName" in the system message cases, which set none
    // themselves.
    ASSERT_TRUE(host.SendInit(picojson::value(picojson::object{
        {"versions",
         picojson::value(picojson::array{picojson::value(picojson::object{{"qb", picojson::value(1.0)}})})},
        {"name", picojson::value("Box/1")}})));
    // Drops whatever connecting and the init caused, so that the first case sees only its own
    // frames.
    FramesUntilFence();

    xChild_t leaf;
    leaf.type = zk::plugin::eChildTypeDigitalIn;
    xChild_t device;
    device.type = zk::plugin::eChildTypePluginDevice;
    device.id = "dev";
    // The two leaves are equal, empty id included, and both must appear in the output.
    device.childs = {leaf, leaf};
    zk::plugin::xSystemMessage_t sys;
    sys.title = "T";
    sys.defaultOkay = true;
    // Action id 5 is expected as 100005 on the wire, so the link adds 100000 to it.
    sys.actions.push_back({5, "Go", "http://h/p", 2});
    const std::string deviceJson =
        std::string(R"({"childs":[)") + kDefaultLeaf + "," + kDefaultLeaf +
        R"(],"connectType":0,"defaultCat":0,"defaultRoom":0,"desc":"","descLong":"",)"
        R"("devType":"","id":"dev","learnErrorReason":"","name":"","needCategory":true,)"
        R"("needRoom":true,"rangeMax":1.7976931348623157e+308,)"
        R"("rangeMin":2.2250738585072014e-308,"stepSize":0.001,"type":"pluginDevice","unit":""})";

    // The order of the cases matters. The repeated digital input stays silent only because the
    // case before it sent the same value, and the forced one then shows that the last argument
    // overrides this. Likewise, setting the online state to false sends nothing because no case
    // has set it to true yet.
    const std::vector<MessageCase> cases = {
        {"digital in first",
         [](CCommunicator& l) { l.SetDigitalIn("d", true, false); },
         {R"({"cmd":"setDI","msg":{"id":"d","value":true}})"}},
        {"digital in repeated", [](CCommunicator& l) { l.SetDigitalIn("d", true, false); }, {}},
        {"digital in forced",
         [](CCommunicator& l) { l.SetDigitalIn("d", true, true); },
         {R"({"cmd":"setDI","msg":{"id":"d","value":true}})"}},
        {"text in with slashes",
         [](CCommunicator& l) { l.SetTextIn("a/b", "x/y", false); },
         {R"({"cmd":"setTI","msg":{"id":"a/b","value":"x/y"}})"}},
        {"analog in",
         [](CCommunicator& l) { l.SetAnalogIn("n", 0.1, false); },
         {R"({"cmd":"setAI","msg":{"id":"n","value":0.10000000000000001}})"}},
        {"online unchanged", [](CCommunicator& l) { l.SetOnlineState(false, false); }, {}},
        {"online",
         [](CCommunicator& l) { l.SetOnlineState(true, false); },
         {R"({"cmd":"onlineState","msg":{"state":true}})"}},
        {"discovery empty",
         [](CCommunicator& l) {
             // An empty result is still sent, with an empty "childs" array, so the host learns
             // that the discovery has ended.
             std::vector<xChild_t> none;
             l.OnDiscoveryFinished(none);
         },
         {R"({"cmd":"discoverResult","msg":{"childs":[]}})"}},
        {"discovery nested",
         [&device](CCommunicator& l) {
             std::vector<xChild_t> list{device};
             l.OnDiscoveryFinished(list);
         },
         {R"({"cmd":"discoverResult","msg":{"childs":[)" + deviceJson + "]}}"}},
        {"system message",
         [&sys](CCommunicator& l) { l.ShowSystemMessage(7, sys, "g1"); },
         {R"({"cmd":"showSystemMessage","msg":{"command":"add","data":{"actions":[{"default":"okay"},)"
          R"({"actionId":100005,"link":"http://h/p","title":"Go","userLevel":2}],"affectedName":"Box/1",)"
          R"("desc":"","descAppAdmin":"","descConfigAdmin":"","helpLink":"","helpLinkAppAdmin":"",)"
          R"("helpLinkConfigAdmin":"","helpLinkHint":false,"severity":0,"timeToLive":0,"title":"T",)"
          R"("userLevel":0,"visibility":0},"devGenId":"g1","id":7}})"}},
        {"system message defaults in fixed order",
         [](CCommunicator& l) {
             zk::plugin::xSystemMessage_t m;
             // The order of the default actions is fixed by the writer: okay, partner,
             // softConfirm, whatever the order of assignment.
             m.defaultPartner = m.defaultOkay = m.defaultSoftConfirm = true;
             // With this flag set the "notifications" key appears; the system message case above
             // leaves it unset and expects no such key. The empty devGenId is left out in the same
             // way.
             m.hasNotifications = true;
             m.notifications = 3;
             l.ShowSystemMessage(1, m, "");
         },
         {R"({"cmd":"showSystemMessage","msg":{"command":"add","data":{"actions":[{"default":"okay"},)"
          R"({"default":"partner"},{"default":"softConfirm"}],"affectedName":"Box/1","desc":"","descAppAdmin":"",)"
          R"("descConfigAdmin":"","helpLink":"","helpLinkAppAdmin":"","helpLinkConfigAdmin":"",)"
          R"("helpLinkHint":false,"notifications":3,"severity":0,"timeToLive":0,"title":"","userLevel":0,)"
          R"("visibility":0},"id":1}})"}},
        {"preset without devGenId",
         [](CCommunicator& l) { l.ShowPredefinedSystemMessage(3, 9, ""); },
         {R"({"cmd":"showSystemMessage","msg":{"id":3,"preset":9}})"}},
        {"historic",
         [](CCommunicator& l) { l.SetSystemMessageToHistoric(3, "g"); },
         {R"({"cmd":"setSystemMessageHistoric","msg":{"devGenId":"g","id":3}})"}},
        {"publish without records",
         [](CCommunicator& l) {
             // Without records the key is missing altogether, unlike the empty "childs" array of a
             // discovery.
             std::vector<std::string> none;
             l.PublishMdnsService("n", "_hap._tcp", 5001, none);
         },
         {R"({"cmd":"publishService","msg":{"name":"n","port":5001,"type":"_hap._tcp"}})"}},
        {"publish with records",
         [](CCommunicator& l) {
             std::vector<std::string> r{"a=1", "b=2"};
             l.PublishMdnsService("n", "t", 1, r);
         },
         {R"({"cmd":"publishService","msg":{"name":"n","port":1,"records":["a=1","b=2"],"type":"t"}})"}},
        {"identify start", [](CCommunicator& l) { l.IdentifyQuenbox(true); }, {R"({"cmd":"identifyStart"})"}},
        {"identify stop", [](CCommunicator& l) { l.IdentifyQuenbox(false); }, {R"({"cmd":"identifyStop"})"}},
        {"message without data",
         [](CCommunicator& l) {
             // An empty map drops the whole "msg" member instead of sending an empty object.
             std::map<std::string, picojson::value> none;
             l.SendMessage("anything", none);
         },
         {R"({"cmd":"anything"})"}},
        {"message with escapes",
         [](CCommunicator& l) {
             std::map<std::string, picojson::value> m{
                 {"t", picojson::value(std::string("q\"\\\n\x01\x7f/"))}};
             l.SendMessage("esc", m);
         },
         {R"({"cmd":"esc","msg":{"t":"q\"\\\n\u0001\u007f/"}})"}},
        {"new children",
         [&leaf](CCommunicator& l) {
             // The list is not passed on: the expected frame only announces that there are new
             // children.
             std::vector<xChild_t> list{leaf};
             l.OnNewChildsAvailable(list);
         },
         {R"({"cmd":"newChildAvailable"})"}},
        {"discovery error",
         [](CCommunicator& l) {
             zk::plugin::xErrorInfo_t e{4, "E4", "bad"};
             l.OnDiscoveryError(e);
         },
         {R"({"cmd":"discoverError","msg":{"errorCode":"E4","errorDesc":"bad","errorId":4}})"}},
        {"child unavailable",
         [](CCommunicator& l) { l.OnChildUnavailable("c1"); },
         {R"({"cmd":"childUnavailable","msg":{"id":"c1"}})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act(*link);
        // Collecting after each call pins a surplus frame on the case that caused it.
        EXPECT_EQ(FramesUntilFence(), c.frames);
    }
}

TEST(HostJsonWriter, DefaultLeafChildAndNumbers) {
    xChild_t leaf;
    leaf.type = zk::plugin::eChildTypeDigitalIn;
    EXPECT_EQ(zk::plugin::WriteHostJson(CCommunicator::ToJsonObject(leaf)), kDefaultLeaf);
    // JSON can express neither NaN nor infinity, so NaN becomes 0 and an infinity the largest
    // finite double of its sign.
    EXPECT_EQ(zk::plugin::JsonNumber(NAN).get<double>(), 0.0);
    EXPECT_EQ(zk::plugin::JsonNumber(-INFINITY).get<double>(), -DBL_MAX);
    leaf.stepSize = NAN;
    leaf.rangeMax = INFINITY;
    std::string text = zk::plugin::WriteHostJson(CCommunicator::ToJsonObject(leaf));
    EXPECT_NE(text.find(R"("stepSize":0)"), std::string::npos);
    EXPECT_NE(text.find(R"("rangeMax":1.7976931348623157e+308)"), std::string::npos);
    // Values beyond either end must give an empty string; a null pointer would fail the
    // comparison.
    EXPECT_STREQ(zk::plugin::ChildTypeToString(static_cast<zk::plugin::eChildType>(8)), "");
    EXPECT_STREQ(zk::plugin::ChildTypeToString(static_cast<zk::plugin::eChildType>(-1)), "");
}

TEST_F(HostLinkTest, NonFiniteAnalogInputIsRefused) {
    StartAndConnect();
    ClearLogFile();
    link->SetAnalogIn("n", NAN, false);
    // Forcing skips the check for an unchanged value, not the one for a finite number.
    link->SetAnalogIn("n", INFINITY, true);
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
    std::string log = ReadLogFile();
    size_t first = log.find("not finite for n");
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first hit demands a second log entry, one for each refused call.
    EXPECT_NE(log.find("not finite for n", first + 1), std::string::npos);
    // A refusal must not block the id: the next finite value goes out normally.
    link->SetAnalogIn("n", 1.5, false);
    EXPECT_THAT(FramesUntilFence(), ElementsAre(R"({"cmd":"setAI","msg":{"id":"n","value":1.5}})"));
}

TEST_F(HostLinkTest, InputIdTakesTheKindOfItsLatestUse) {
    StartAndConnect();
    link->SetDigitalIn("i", true, false);
    link->SetTextIn("i", "1", false);
    // Three calls give two frames: the change from digital to text counts as new, while this
    // repeat of the same text does not.
    link->SetTextIn("i", "1", false);
    EXPECT_THAT(FramesUntilFence(), ElementsAre(R"({"cmd":"setDI","msg":{"id":"i","value":true}})",
                                                R"({"cmd":"setTI","msg":{"id":"i","value":"1"}})"));
    // The init's resend uses the kind the entry has now.
    ASSERT_TRUE(host.SendFrame(R"({"cmd":"init","msg":{"versions":[{"qb":1}]}})"));
    auto frames = FramesUntilFence();
    ASSERT_EQ(frames.size(), 3u);
    // The middle frame must be the text input, so the earlier digital value is not sent again in
    // its place.
    EXPECT_EQ(frames[1], R"({"cmd":"setTI","msg":{"id":"i","value":"1"}})");
}

}  // namespace
}  // namespace hk::test
