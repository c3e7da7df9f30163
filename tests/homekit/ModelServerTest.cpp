// The accessory model served by the real accessory server to an independent
// HAP controller (hap-controller, tests/interop/hap_peer.js): the records as
// /accessories shows them, reads, writes, events, the offline status, and the
// rule that the server never reads a value inside a raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hap/server/HAPCharacteristicNames.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "support/ModelBridge.h"
#include "support/NodePeer.h"
#include "support/TestRoot.h"
#include "tests/homekit/CatalogueTable.h"
#include "tests/homekit/PeerCalls.h"

using namespace zk::homekit;
using hk::test::ExpectedCharacteristic;
using hk::test::ExpectedService;
using hk::test::Ids;
using hk::test::Items;
using hk::test::Member;
using hk::test::ModelBridge;
using hk::test::NodePeer;
using hk::test::Number;
using hk::test::TestAccessory;
using hk::test::V;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Fixture that puts accessories behind a real server and talks to them through the Node peer. A
// test first adds its accessories to the bridge, then calls StartAndPair, and from there sees the
// model as a paired controller does. Updates to a characteristic's value go through RunOnLoop once
// the server runs.
class ModelServer : public ::testing::Test, protected hk::test::PeerCalls {
protected:
    void SetUp() override {
        hk::test::ClearLogFile();
        OpenPeer();
        // The bridge is only built here, not started, so each test can still add accessories to
        // it.
        bridge = std::make_unique<ModelBridge>();
    }
    void TearDown() override {
        peer.reset();  // its connections close first
        bridge.reset();
        // The counter is static, so it can be asked after the bridge is gone, when no further
        // raise can add to it.
        EXPECT_EQ(ModelBridge::ReadsDuringRaise(), 0) << "a read callback ran inside a raise";
    }

    // Call it after the accessories are added. The port is read only after Start has succeeded; a
    // failed start leaves this helper before pairing, but does not end the calling test.
    void StartAndPair() {
        ASSERT_TRUE(bridge->Start());
        Pair(bridge->Port(), bridge->SetupCode());
    }
    std::unique_ptr<ModelBridge> bridge;
};

// Finds a table entry by its label, first match first. The result refers into the given vector,
// which must outlive it. An unknown label throws, so a misspelt one fails the test instead of
// comparing against nothing.
const ExpectedService& ServiceNamed(const std::vector<ExpectedService>& all, const std::string& label) {
    for (const ExpectedService& s : all) {
        if (s.label == label) return s;
    }
    throw std::runtime_error("no service " + label);
}

using hap::FormatName;
using hap::UnitName;

// One characteristic of /accessories against the table, in G's JSON forms.
void ExpectJson(const picojson::value& c, const ExpectedCharacteristic& e) {
    // The checks below do not stop at a failure, so the trace gives each one the iid and the whole
    // JSON it came from.
    SCOPED_TRACE("iid " + std::to_string(e.iid) + ": " + c.serialize());
    EXPECT_EQ(Number(Member(c, "iid")), double(e.iid));
    EXPECT_EQ(Member(c, "type").to_str(), hk::test::FullTypeText(e.type));
    // Both sides are built as one text, so the order counts as well as the members: a table entry
    // "rwe" must be served as "pr,pw,ev,".
    std::string perms;
    for (const picojson::value& p : Items(Member(c, "perms"))) perms += p.to_str() + ",";
    std::string expected;
    if (e.perms.find('r') != std::string::npos) expected += "pr,";
    if (e.perms.find('w') != std::string::npos) expected += "pw,";
    if (e.perms.find('e') != std::string::npos) expected += "ev,";
    EXPECT_EQ(perms, expected);
    EXPECT_EQ(Member(c, "format").to_str(), FormatName(e.format));
    const char* unit = UnitName(e.unit);
    // A unit that is null in the JSON and a null name for the table's unit both become the empty
    // text, so "no unit" compares equal.
    EXPECT_EQ(Member(c, "unit").is<picojson::null>() ? "" : Member(c, "unit").to_str(), unit ? unit : "");
    bool numeric = e.format == kHAPCharacteristicFormat_UInt8 || e.format == kHAPCharacteristicFormat_Int ||
                   e.format == kHAPCharacteristicFormat_Float;
    // In the table a minimum and maximum of 0 mean that no range is set. A range of 0 to 100 has
    // to appear in the JSON, while 0 to 0 requires both bounds to be absent.
    bool range = numeric && (e.minimum != 0 || e.maximum != 0);
    EXPECT_EQ(Member(c, "minValue").is<double>(), range);
    EXPECT_EQ(Member(c, "maxValue").is<double>(), range);
    if (range) {
        EXPECT_NEAR(Number(Member(c, "minValue")), e.minimum, 1e-6);
        EXPECT_NEAR(Number(Member(c, "maxValue")), e.maximum, 1e-6);
    }
    // A step of 0 likewise stands for none, and then minStep must not be served.
    EXPECT_EQ(Member(c, "minStep").is<double>(), numeric && e.step != 0);
    if (numeric && e.step != 0) {
        EXPECT_NEAR(Number(Member(c, "minStep")), e.step, 1e-6);
    }
    if (e.format == kHAPCharacteristicFormat_String) {
        EXPECT_EQ(Number(Member(c, "maxLen")), double(e.maxLength));
    }
    if (e.format == kHAPCharacteristicFormat_Data) {
        EXPECT_EQ(Number(Member(c, "maxDataLen")), double(e.maxLength));
    }
    std::vector<double> valid;
    for (const picojson::value& v : Items(Member(c, "valid-values"))) valid.push_back(Number(v));
    // Compared as whole lists, so a missing, additional or reordered valid value fails.
    EXPECT_EQ(valid, std::vector<double>(e.validValues.begin(), e.validValues.end()));
    // Every readable value is served; control points have none.
    bool readable = e.perms.find('r') != std::string::npos && e.perms.find('c') == std::string::npos;
    // This works both ways: a readable characteristic without a value fails, and so does a
    // write-only one or a control point that shows one.
    EXPECT_EQ(!Member(c, "value").is<picojson::null>(), readable);
}

// Builds one accessory per kind from the catalogue's own factories and compares the served JSON
// with the same catalogue entries, service by service and characteristic by characteristic.
TEST_F(ModelServer, AccessoriesShowsTheCatalogueAsTheRecordsHoldIt) {
    using F = TestAccessory::ServiceFactory;
    const auto catalogue = hk::test::Catalogue("Room");
    struct Kind {
        std::vector<std::string> labels;
    };
    const std::vector<Kind> kinds = {
        {{"light bulb"}},
        {{"switch"}},
        {{"window covering with tilt"}},
        {{"garage door opener"}},
        {{"fan", "humidity sensor"}},
        {{"thermostat heat and cool"}},
        {{"thermostat cool only"}},
        {{"window"}},
        {{"security system"}},
    };
    // The bridge itself takes the first place in the list, so the bridged accessories count up
    // from 2.
    uint64_t aid = 2;
    for (const Kind& k : kinds) {
        std::vector<F> make;
        for (const std::string& label : k.labels) make.push_back(ServiceNamed(catalogue, label).make);
        bridge->Add(TestAccessory::Build(k.labels[0], aid++, make));
    }
    StartAndPair();
    picojson::value all = Accessories();
    // One more than the kinds, for the bridge. This has to hold before the list is indexed below.
    ASSERT_EQ(Items(all).size(), kinds.size() + 1);

    // Services and characteristics are matched by position, so their order is part of the check.
    // The size assertions leave the lambda before an index could run past either list.
    auto expectServices = [&](const picojson::value& accessory, const std::vector<std::string>& labels) {
        SCOPED_TRACE("aid " + Member(accessory, "aid").serialize());
        const picojson::array& services = Items(Member(accessory, "services"));
        ASSERT_EQ(services.size(), labels.size());
        for (size_t i = 0; i < labels.size(); i++) {
            const ExpectedService& e = ServiceNamed(catalogue, labels[i]);
            SCOPED_TRACE(e.label);
            EXPECT_EQ(Number(Member(services[i], "iid")), double(e.iid));
            EXPECT_EQ(Member(services[i], "type").to_str(), hk::test::FullTypeText(e.type));
            const picojson::array& chars = Items(Member(services[i], "characteristics"));
            ASSERT_EQ(chars.size(), e.characteristics.size());
            for (size_t c = 0; c < chars.size(); c++) ExpectJson(chars[c], e.characteristics[c]);
        }
    };
    expectServices(Items(all)[0], {"information with product data", "pairing", "protocol information"});
    // Entry 0 is the bridge, so kind i is found at i + 1. Each bridged accessory starts with the
    // information and pairing services, followed by the services of its kind.
    for (size_t i = 0; i < kinds.size(); i++) {
        std::vector<std::string> labels{"information", "pairing"};
        labels.insert(labels.end(), kinds[i].labels.begin(), kinds[i].labels.end());
        expectServices(Items(all)[i + 1], labels);
    }
}

TEST_F(ModelServer, ANaNNeverReplacesAValueAndNamesAreCutAtWholeCharacters) {
    // The umlaut takes two bytes. After 63 letters the name has 65 bytes, one over the 64 that
    // fit, and the whole character is dropped; after 62 letters it has exactly 64 and stays.
    const std::string umlaut = "\xC3\xBC";
    auto* humid = bridge->Add(TestAccessory::Build(
        std::string(63, 'a') + umlaut, 2, {[] { return new CHumiditySensorService("Humidity", true); }}));
    bridge->Add(TestAccessory::Build(std::string(62, 'a') + umlaut, 3,
                                     {[] { return new CSwitchService("Switch", true); }}));
    CFloatCharacteristic* humidity = humid->Service<CHumiditySensorService>(96)->Humidity();
    StartAndPair();
    bridge->RunOnLoop([&] {
        // The NaN update must report false and leave the 40 in place. NaN is unequal even to
        // itself, so a plain "has it changed" comparison would let it through, and JSON has no
        // number for it.
        EXPECT_TRUE(humidity->updateValue(40, true));
        EXPECT_FALSE(humidity->updateValue(std::numeric_limits<float>::quiet_NaN(), true));
    });
    picojson::array read = Read({"2.98", "2.5", "3.5"});
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(Number(Member(read[0], "value")), 40);
    EXPECT_EQ(Member(read[1], "value").to_str(), std::string(63, 'a'));
    EXPECT_EQ(Member(read[2], "value").to_str(), std::string(62, 'a') + umlaut);
    picojson::value listed = Accessories();
    EXPECT_EQ(listed.serialize().find("\xEF\xBF\xBD"), std::string::npos)
        << "no U+FFFD: every text is whole UTF-8";
    // The listing must show the same 40 as the single read above.
    for (const picojson::value& a : Items(listed)) {
        if (Number(Member(a, "aid")) != 2) continue;
        for (const picojson::value& s : Items(Member(a, "services"))) {
            for (const picojson::value& c : Items(Member(s, "characteristics"))) {
                if (Number(Member(c, "iid")) == 98) {
                    EXPECT_EQ(Number(Member(c, "value")), 40);
                }
            }
        }
    }
}

TEST_F(ModelServer, NamesReachHomeKitAsValidUtf8AndAnEmptyNameIsTheModel) {
    // U+FFFD and the euro sign take three bytes each, the umlaut two; the lengths in the cases
    // below depend on this.
    const std::string fffd = "\xEF\xBF\xBD", ue = "\xC3\xBC", euro = "\xE2\x82\xAC";
    std::string ues;
    for (int i = 0; i < 300; i++) ues += ue;  // 600 bytes
    struct Case {
        std::string name;    // as the controller gives it (and the stored list keeps it)
        std::string record;  // the accessory record's name (at most 63 bytes)
        std::string served;  // every Name characteristic (at most 64 bytes)
    };
    // Two stray bytes give two replacement characters, but the two-byte start of a euro sign gives
    // just one. The 62 letters plus a euro sign make 65 bytes, and neither 63 nor 64 bytes can
    // hold the whole sign, so both limits cut back to 62.
    const std::vector<Case> cases = {
        {"", "Switch", "Switch"},  // the model
        {"\xFF\xFELamp", fffd + fffd + "Lamp", fffd + fffd + "Lamp"},
        {"Lamp\xE2\x82", "Lamp" + fffd, "Lamp" + fffd},  // a character that ends early
        {std::string(62, 'a') + euro, std::string(62, 'a'), std::string(62, 'a')},  // cut inside a character
        {ues, ues.substr(0, 62), ues.substr(0, 64)},  // 600 bytes: 31 and 32 whole characters
        {"K" + ue + "che", "K" + ue + "che", "K" + ue + "che"},
    };
    // Points into cases, which is const and outlives the map, so the pointers stay valid.
    std::map<uint64_t, const Case*> byAid;
    uint64_t aid = 2;
    for (const Case& c : cases) {
        picojson::object stored;
        stored["name"] = picojson::value(c.name);
        stored["aid"] = picojson::value(std::to_string(aid));
        stored["serial"] = picojson::value("SN-" + std::to_string(aid));
        stored["controlType"] = picojson::value(2.0);
        auto* a = bridge->Add(hk::test::BuildAccessory<CSwitchAccessory>(stored));
        SCOPED_TRACE(aid);
        // The record is valid; the stored list keeps the name as given.
        const HAPAccessory* record = a->GetHAPAccessory();
        EXPECT_EQ(record->name, c.record);
        EXPECT_TRUE(HAPBridgedAccessoryIsValid(record));
        picojson::object json;
        a->GetJson(json);
        // Saving gives back the controller's own bytes, so the repaired or shortened text does not
        // replace the name in the stored list.
        EXPECT_EQ(json["name"].to_str(), c.name);
        byAid[aid++] = &c;
    }
    StartAndPair();
    picojson::value answer = Call({{"op", V("accessoriesStrict")}, {"client", V("A")}});
    EXPECT_EQ(Number(Member(answer, "status")), 200);
    // The encoding is checked apart from the parsed texts, because a lenient decoder turns bad
    // bytes into U+FFFD, which is also a correct result in some cases here. The type is tested
    // first, as get would fail on a missing member.
    ASSERT_TRUE(Member(answer, "utf8").is<bool>() && Member(answer, "utf8").get<bool>())
        << "ill-formed UTF-8";
    ASSERT_TRUE(Member(answer, "json").get<bool>());
    const picojson::array& listed = Items(Member(answer, "accessories"));
    ASSERT_EQ(listed.size(), cases.size() + 1);
    const std::string nameType = hk::test::FullTypeText(&kHAPCharacteristicType_Name);
    for (const picojson::value& a : listed) {
        auto it = byAid.find(static_cast<uint64_t>(Number(Member(a, "aid"))));
        if (it == byAid.end()) continue;  // the bridge
        SCOPED_TRACE("aid " + std::to_string(it->first));
        int names = 0;
        for (const picojson::value& service : Items(Member(a, "services"))) {
            for (const picojson::value& c : Items(Member(service, "characteristics"))) {
                const std::string type = Member(c, "type").to_str();
                // The Name type may arrive in its short form, "23", or as the full UUID text.
                if (type != "23" && type != nameType) continue;
                EXPECT_EQ(Member(c, "value").to_str(), it->second->served);
                names++;
            }
        }
        // The count also keeps the loop from passing without having compared a single name.
        EXPECT_EQ(names, 2) << "information and switch service";
    }
}

// Controller A writes true, and the model gets an echo of false at about 400 ms of a 2000 ms
// window. Until the window ends, reads still give true and no event goes out; afterwards both
// controllers are told false.
TEST_F(ModelServer, AWriteReachesTheOtherControllerAndTheEchoWaitsForTheWindowEnd) {
    constexpr auto kWindow = milliseconds(2000);
    auto* acc =
        bridge->Add(TestAccessory::Build("Switch", 2, {[] { return new CSwitchService("Switch", true); }}));
    COnCharacteristic* on = acc->Service<CSwitchService>(64)->On();
    on->SetAntiGhostMilliseconds(static_cast<int32_t>(kWindow.count()));
    StartAndPair();
    Call({{"op", V("addPairing")}, {"name", V("B")}, {"admin", picojson::value(false)}});
    Call({{"op", V("subscribe")}, {"client", V("A")}, {"ids", Ids({"2.67"})}});
    Call({{"op", V("subscribe")}, {"client", V("B")}, {"ids", Ids({"2.67"})}});

    picojson::object values{{"2.67", picojson::value(true)}};
    auto written = Clock::now();  // before the write: its window ends later than written + kWindow
    Call({{"op", V("put")}, {"client", V("A")}, {"values", picojson::value(values)}});
    std::vector<std::string> seenA, seenB;
    ASSERT_TRUE(AwaitEvent("B", "2.67=true", &seenB)) << "B hears of A's write";

    std::this_thread::sleep_until(written + kWindow / 5);
    bridge->RunOnLoop([&] { EXPECT_TRUE(on->updateValue(false, true)); });  // the controller's echo
    picojson::array read = Read({"2.67"}, "B");
    ASSERT_EQ(read.size(), 1u);
    // On a slow machine the window may already be over, and true could no longer be expected. The
    // clock is read after the answer, so the check runs only if the read finished inside the
    // window.
    if (Clock::now() < written + kWindow) {
        EXPECT_EQ(Member(read[0], "value").serialize(), "true") << "the window still reports the write";
    }
    std::vector<std::string> a = Events("A", 100), b = Events("B", 100);
    if (Clock::now() < written + kWindow) {
        EXPECT_EQ(a, std::vector<std::string>{}) << "no event for the echo, none to the writer";
        EXPECT_EQ(b, std::vector<std::string>{});
    }
    // Events collected here join the earlier ones, so the counts at the end cover the whole run.
    seenA.insert(seenA.end(), a.begin(), a.end());
    seenB.insert(seenB.end(), b.begin(), b.end());

    EXPECT_TRUE(AwaitEvent("A", "2.67=false", &seenA));
    EXPECT_TRUE(AwaitEvent("B", "2.67=false", &seenB));
    // The event for false must not come early. Since written was taken before the put, the real
    // window cannot end before this bound.
    EXPECT_GE(Clock::now(), written + kWindow);
    EXPECT_EQ(std::count(seenA.begin(), seenA.end(), "2.67=true"), 0)
        << "the writer never hears its own write";
    EXPECT_EQ(std::count(seenB.begin(), seenB.end(), "2.67=true"), 1);
    // Shows that raises did happen, so the check in TearDown for reads inside a raise had
    // something to catch.
    EXPECT_GT(ModelBridge::RaiseCount(), 0);
}

TEST_F(ModelServer, AnOfflineServiceAnswersWithAnErrorWhileNamesStillRead) {
    auto* acc =
        bridge->Add(TestAccessory::Build("Switch", 2, {[] { return new CSwitchService("Garden", true); }}));
    StartAndPair();
    // Only the switch service goes offline. Its On value then answers with an error status, while
    // the accessory's name (2.5) and even the offline service's own name (2.66) still read with
    // status 0.
    acc->GetService(64)->SetDeviceOffline(true);
    picojson::array read = Read({"2.67", "2.5", "2.66"});
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(Number(Member(read[0], "status")), -70402);
    EXPECT_EQ(Number(Member(read[1], "status")), 0);
    EXPECT_EQ(Member(read[1], "value").to_str(), "Switch");
    EXPECT_EQ(Number(Member(read[2], "status")), 0);
    EXPECT_EQ(Member(read[2], "value").to_str(), "Garden");
}

// Needs no bridge, so it stands outside the fixture. The directory is declared before the peer and
// is therefore destroyed after it.
TEST(NodePeerTimeout, APeerThatNeverAnswersFailsTheCallAndIsKilled) {
    hk::test::TempDir dir;
    std::string script = dir / "silent.js";
    // The script swallows its input, and the timer keeps the process alive, so the call meets
    // silence and not a peer that has exited.
    ASSERT_TRUE(hk::test::WriteWholeFile(
        script, "process.stdin.on('data', () => {}); setInterval(() => {}, 1000);\n"));
    NodePeer peer(HK_NODE_BINARY, script, HK_INTEROP_DIR);
    ASSERT_EQ(peer.error(), "");
    auto start = Clock::now();
    EXPECT_TRUE(peer.Call({{"op", V("anything")}}, 300).is<picojson::null>());
    // A wide bound against the 300 ms timeout: it catches a call that hangs without failing on a
    // busy machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(peer.error().find("no answer"), std::string::npos) << peer.error();
    EXPECT_TRUE(peer.Call({{"op", V("again")}}).is<picojson::null>()) << "the peer is gone";
}

}  // namespace
