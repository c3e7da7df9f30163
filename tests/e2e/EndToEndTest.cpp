// The whole system: hkplugin as a child process, started like the plugin host
// starts it, with the fake host and the fake controller in this process and
// hap-controller (tests/interop/hap_peer.js) as the HomeKit controller.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/HostInit.h"
#include "support/LogLines.h"
#include "support/NodePeer.h"
#include "support/PluginProcess.h"
#include "support/TestRoot.h"
#include "tools/fakecontroller/FakeController.h"
#include "tools/fakehost/FakeHost.h"

namespace hk::test {
namespace {

using ms = std::chrono::milliseconds;
using zk::tools::CFakeHost;

// Commands name the control by this id, as in "jdev/sps/io/<id>/on", while values are pushed under
// the id of its state, kSwitchActive. The two can't be swapped.
constexpr const char* kSwitchUuid = "1a2b0003-0012-0103-00ff00ff00000012";
constexpr const char* kSwitchActive = "1a2b0004-0013-0104-00ff00ff00000013";
constexpr const char* kSwitchServiceType = "00000049-0000-1000-8000-0026BB765291";
constexpr const char* kOnType = "00000025-0000-1000-8000-0026BB765291";
constexpr const char* kNameType = "00000023-0000-1000-8000-0026BB765291";

picojson::value V(const std::string& s) { return picojson::value(s); }

// hap-controller gives short type forms ("49") or long ones.
bool IsType(const picojson::value& type, const char* longForm) {
    std::string t = type.to_str();
    // The first eight digits without their leading zeros are the short form: "00000049-0000-..."
    // gives "49".
    std::string shortForm = std::string(longForm).substr(0, 8);
    shortForm.erase(0, shortForm.find_first_not_of('0'));
    return t == longForm || t == shortForm;
}

// Holds the four parties of the system. The controller starts in SetUp because the plugin needs
// its port in the init data; the test body itself starts the plugin and connects the host.
// TearDown also runs after a failed ASSERT, so its checks and the log output cover a test that
// stopped halfway.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartSampleController(controller)); }
    void TearDown() override {
        // Comes before the HasFailure check, so that a violation by itself also prints the plugin
        // log.
        EXPECT_TRUE(host.Violations().empty());
        // The plugin's own account of what happened, for a failed run.
        if (HasFailure())
            std::cerr << "--- plugin log ---\n" << proc.ReadLog() << "--- end of plugin log ---\n";
        controller.Stop();
    }

    // For operations that must succeed. A failure is recorded but doesn't stop the test, so a step
    // that needs something from the answer has to check it itself. Where a failed attempt is
    // acceptable, as in step 9, use peer.Call directly.
    picojson::value Call(picojson::object request, int timeoutMs = 30000) {
        picojson::value answer = peer.Call(request, timeoutMs);
        EXPECT_TRUE(answer.is<picojson::object>()) << peer.error();
        if (answer.is<picojson::object>()) {
            // A missing "ok" reads as null, which evaluates to false, so it fails like an explicit
            // false.
            EXPECT_TRUE(answer.get("ok").evaluate_as_boolean()) << answer.serialize();
        }
        return answer;
    }
    struct Answer {
        int code = 0;
        std::string value;
    };
    Answer Webservice(const std::string& name, std::optional<std::string> user = std::nullopt,
                      std::optional<bool> isExtern = std::nullopt) {
        uint32_t id = host.SendWebservice(name, std::nullopt, user, isExtern);
        // Frames are matched by the id that SendWebservice returned, so an answer to another
        // request is passed over. The type check stands before get<double>, which rejects a value
        // that isn't a number.
        auto f = host.WaitFor(
            [id](const CFakeHost::Frame& fr) {
                return fr.Cmd() == "webservice" && fr.json.get("msg").get("id").is<double>() &&
                       fr.json.get("msg").get("id").get<double>() == id;
            },
            ms(30000));
        // On a timeout the code stays 0, which fails the callers' comparisons with 200 or 403.
        if (!f) return {};
        rawAnswer = f->text;
        return {static_cast<int>(f->json.get("msg").get("code").get<double>()),
                f->json.get("msg").get("value").to_str()};
    }
    // The latest "Accessory server listening on port N".
    int HapPort() {
        const std::string log = proc.ReadLog();
        const std::string marker = "Accessory server listening on port ";
        size_t at = log.rfind(marker);
        // stoi stops at the first character that isn't a digit, so the log text after the number
        // does no harm: "51826\n..." gives 51826. 0 means that no server has reported a port yet.
        return at == std::string::npos ? 0 : std::stoi(log.substr(at + marker.size()));
    }

    // The port of the server that serves the built accessories, once online.
    int ServingPort() {
        return WaitUntilServing([this] { return proc.ReadLog(); }) ? HapPort() : 0;
    }

    // Members are destroyed in reverse order, so the controller declared here goes last, after the
    // peer, the host and the plugin process.
    zk::tools::CFakeController controller;
    PluginProcess proc{HK_PLUGIN_EXE};
    CFakeHost host;
    NodePeer peer{HK_NODE_BINARY, HK_HAP_PEER_SCRIPT, HK_INTEROP_DIR};
    std::string rawAnswer;
};

// One long scenario whose steps depend on each other: the setup code read in step 3 pairs in steps
// 4 and 9 and is searched for in step 11, and the switch found in step 5 is used in steps 6 to 8.
// ASSERT guards what later steps can't do without; EXPECT lets the run go on.
TEST_F(EndToEndTest, PairListSubscribeWriteRestartUnpairExit) {
    ASSERT_TRUE(peer.error().empty()) << peer.error();
    xHostInit_t init;
    init.httpPort = controller.Port();
    // 1. Init, then online once the server runs.
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(host.Connect(proc.SocketPath()));
    ASSERT_TRUE(host.SendInit(MakeHostInit(init)));
    ASSERT_TRUE(host.WaitForCmd("init", ms(60000)));
    // The whole frame text is compared, so the order of the keys and the absence of spaces count
    // as well.
    ASSERT_TRUE(host.WaitFor(
        [](const CFakeHost::Frame& f) { return f.text == R"({"cmd":"onlineState","msg":{"state":true}})"; },
        ms(60000)))
        << proc.ReadLog();
    const int port = ServingPort();
    ASSERT_GT(port, 0) << proc.ReadLog();

    // 2. Identify while unpaired.
    Call({{"op", V("identify")}, {"port", picojson::value(double(port))}});
    EXPECT_TRUE(host.WaitForCmd("identifyStart", ms(10000)));
    EXPECT_TRUE(host.WaitForCmd("identifyStop", ms(10000)));

    // 3. The pairing information with the setup page.
    Answer a = Webservice("pairingInfo");
    ASSERT_EQ(a.code, 200) << a.value;
    picojson::value info;
    ASSERT_TRUE(picojson::parse(info, a.value).empty()) << a.value;
    const std::string code = info.get("setupCode").to_str();
    EXPECT_TRUE(std::regex_match(info.get("setupPayload").to_str(), std::regex("^X-HM://[0-9A-Z]{9}7OSX$")));
    EXPECT_TRUE(std::regex_match(code, std::regex(R"(^\d{3}-\d{2}-\d{3}$)")));
    const std::string page = "sys/addonData/" + init.pluginId + "/web/homekit.html";
    EXPECT_EQ(info.get("qrHtmlLocation").to_str(), page);
    // Parsing turns "\/" back into "/", so the check above can't see the escapes. This one looks
    // at the unparsed text and requires them.
    EXPECT_NE(a.value.find(R"(sys\/addonData\/)"), std::string::npos) << a.value;
    EXPECT_TRUE(std::filesystem::exists(proc.Root() + "/" + page));

    // 4. Pair; then the information is refused.
    Call({{"op", V("pair")}, {"port", picojson::value(double(port))}, {"code", V(code)}});
    a = Webservice("pairingInfo");
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.value, "Already paired!");

    // 5. The accessories: the bridge and the fixture's switch.
    picojson::value list = Call({{"op", V("accessories")}, {"client", V("A")}});
    std::string switchAid;
    int onIid = 0;
    bool bridgeSeen = false;
    for (const picojson::value& acc : list.get("accessories").get<picojson::array>()) {
        const std::string aid = acc.get("aid").to_str();
        if (aid == "1") bridgeSeen = true;
        for (const picojson::value& svc : acc.get("services").get<picojson::array>()) {
            if (!IsType(svc.get("type"), kSwitchServiceType)) continue;
            std::string name;
            int on = 0;
            for (const picojson::value& ch : svc.get("characteristics").get<picojson::array>()) {
                if (IsType(ch.get("type"), kNameType)) name = ch.get("value").to_str();
                if (IsType(ch.get("type"), kOnType)) on = static_cast<int>(ch.get("iid").get<double>());
            }
            // Decided only after all characteristics of the service are read, because the name may
            // come after the On entry. A service with this name but without On leaves onIid at 0,
            // which the ASSERT_GT below catches.
            if (name == "Blind switch") {
                switchAid = aid;
                onIid = on;
            }
        }
    }
    EXPECT_TRUE(bridgeSeen);
    ASSERT_FALSE(switchAid.empty()) << list.serialize();
    ASSERT_GT(onIid, 0);
    a = Webservice("status");
    ASSERT_EQ(a.code, 200);
    picojson::value status;
    ASSERT_TRUE(picojson::parse(status, a.value).empty());
    EXPECT_TRUE(status.get("isPaired").get<bool>());
    EXPECT_TRUE(status.get("isActive").get<bool>());
    EXPECT_TRUE(status.get("isWsCommActive").get<bool>());
    EXPECT_EQ(status.get("hkStatus").get<double>(), 2);
    EXPECT_EQ(status.get("pluginVersion").to_str(), "1.0.0");
    EXPECT_EQ(status.get("wsCommUser").to_str(), "demo");
    EXPECT_TRUE(status.get("bridge").is<picojson::object>());

    // 6. Events for controller changes.
    const std::string id = switchAid + "." + std::to_string(onIid);
    // HAP sends events only on the connection that subscribed, so the client here must be the one
    // that eventValue polls.
    Call({{"op", V("subscribe")}, {"client", V("A")}, {"ids", picojson::value(picojson::array{V(id)})}});
    // Polls in slices of 500 ms, so 10000 allows at most 20 calls, and returns the first value
    // found. Comparing the iid without the aid is enough because only one characteristic is
    // subscribed. "none" matches none of the expected values, so a timeout fails the check that
    // follows.
    auto eventValue = [&](int timeoutMs) -> std::string {
        for (int waited = 0; waited < timeoutMs; waited += 500) {
            picojson::value got =
                Call({{"op", V("events")}, {"client", V("A")}, {"ms", picojson::value(500.0)}});
            for (const picojson::value& ev : got.get("events").get<picojson::array>()) {
                for (const picojson::value& c : ev.get("characteristics").get<picojson::array>()) {
                    if (c.get("iid").get<double>() == onIid) return c.get("value").to_str();
                }
            }
        }
        return "none";
    };
    ASSERT_TRUE(controller.PushValue(kSwitchActive, 0));
    std::string v = eventValue(10000);
    // A boolean may arrive as JSON true and false or as 1 and 0; both forms are accepted.
    EXPECT_TRUE(v == "false" || v == "0") << v;
    ASSERT_TRUE(controller.PushValue(kSwitchActive, 1));
    v = eventValue(10000);
    EXPECT_TRUE(v == "true" || v == "1") << v;

    // 7. Writes reach the controller as their exact command text.
    auto write = [&](bool on) {
        // The aid stays a decimal text: it exceeds 2^53.
        picojson::object values{{id, picojson::value(on)}};
        // Taken before the write, so that the wait ignores older commands. Without it, the "on"
        // sent in step 7 would satisfy the same write in step 8.
        const size_t from = controller.CommandCount();
        Call({{"op", V("put")}, {"client", V("A")}, {"values", picojson::value(values)}});
        return controller.WaitForCommand(std::string("jdev/sps/io/") + kSwitchUuid + (on ? "/on" : "/off"),
                                         ms(10000), nullptr, from);
    };
    EXPECT_TRUE(write(false));
    EXPECT_TRUE(write(true));

    // 8. "modifications" restarts the controller session; the bridge keeps serving.
    const int handshakes = controller.Handshakes();
    const size_t from = controller.CommandCount();
    // Counts the lines instead of looking for one, because the line of the earlier session stays
    // in the log and would match at once.
    auto readyReports = [&] {
        const std::string log = proc.ReadLog();
        size_t n = 0;
        for (size_t at = log.find("OnCommunicatorStateChanged: ready"); at != std::string::npos;
             at = log.find("OnCommunicatorStateChanged: ready", at + 1)) {
            n++;
        }
        return n;
    };
    const size_t readyBefore = readyReports();
    ASSERT_TRUE(controller.PushText(controller.GlobalStateUuid("modifications"), "changed"));
    EXPECT_TRUE(controller.WaitForHandshakes(handshakes + 1, ms(20000)));
    EXPECT_TRUE(controller.WaitForCommand("authwithtoken/T0k3n-e2e+=/demo", ms(20000), nullptr, from));
    EXPECT_TRUE(controller.WaitForCommand("jdev/sps/enablebinstatusupdate", ms(20000), nullptr, from));
    // The new session takes values once it is ready.
    ASSERT_TRUE(WaitUntil([&] { return readyReports() > readyBefore; }, ms(20000))) << proc.ReadLog();
    // Client A doesn't subscribe again, so an event here also shows that its connection and
    // subscription outlived the controller restart.
    ASSERT_TRUE(controller.PushValue(kSwitchActive, 0));
    v = eventValue(15000);
    EXPECT_TRUE(v == "false" || v == "0") << v;
    EXPECT_TRUE(write(true));

    // 9. Unpair through the webservice; a fresh controller pairs again.
    a = Webservice("unpair", std::string("admin"), true);
    EXPECT_EQ(a.code, 200) << a.value;
    // The user and the extern flag passed to the webservice must both come back in the line that
    // LogDestructiveWebservice builds.
    EXPECT_NE(proc.ReadLog().find("Destructive webservice 'unpair' requested by user 'admin' (extern)"),
              std::string::npos);
    Call({{"op", V("close")}, {"client", V("A")}});
    bool paired = false;
    // Up to 30 attempts, each after a pause of one second, since the plugin may need time before
    // it accepts a new pairing. peer.Call is used because a failed attempt is acceptable here,
    // while Call would record it as a test failure.
    for (int i = 0; i < 30 && !paired; i++) {
        std::this_thread::sleep_for(ms(1000));
        // Read again for each attempt: until a restarted server logs its port this is still the
        // old one, and an attempt that fails on it is simply repeated.
        int p = HapPort();
        picojson::value r =
            peer.Call({{"op", V("pair")}, {"port", picojson::value(double(p))}, {"code", V(code)}});
        paired = r.is<picojson::object>() && r.get("ok").evaluate_as_boolean();
    }
    EXPECT_TRUE(paired) << proc.ReadLog();

    // 10. Exit.
    ASSERT_TRUE(host.Send("exit"));
    EXPECT_EQ(proc.Wait(std::chrono::seconds(30)), 0);
    // Read after the wait for the process to end, so that the searches below also cover what it
    // logs while shutting down.
    const std::string log = proc.ReadLog();
    EXPECT_NE(log.find("IPlugin - Exit received"), std::string::npos);

    // 11. No secret in the log.
    EXPECT_EQ(log.find("T0k3n-e2e"), std::string::npos);
    EXPECT_EQ(log.find(init.softwareToken), std::string::npos);
    EXPECT_EQ(log.find(code), std::string::npos);
}

}  // namespace
}  // namespace hk::test
