// The accessory factory's stored lists and visibility: the 149 rule, loading
// stored records, a round trip through the configuration store, and the
// visibility requests of the "accessoriesUpdate" webservice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/AccessoryFactoryHarness.h"

using namespace hk::test;
using zk::homekit::CAccessoryFactory;
using zk::homekit::CConfigHandler;
using zk::tools::CStructureBuilder;
namespace ws = zk::wscommunicator;

namespace {
using AidList = std::vector<uint64_t>;
using Lines = std::vector<std::string>;
const char* const kNotConfigured = "Cannot load accessories - not configured yet!";
const char* const kNoStorage = "Failed to load accessories from configuration storage!";
const char* const kNotArray = "LoadAccessoryListFromStorage failed: not a valid JSON Array";
const char* const kSomeFailed = "One or more accessories couldn't be created from JSON.";
const char* const kParseFailed = "Failed to parse & create accessories from stored JSON!";
const char* const kDummies = "QB Communicator failed to provide QB Serial + Name. Using dummies.";
const char* const kRepaired =
    "Stored visible accessory list disagreed with the stored accessory list, rebuilt from it";

picojson::array Parse(const std::string& text) {
    picojson::value v;
    EXPECT_EQ(picojson::parse(v, text), "") << text;
    return v.is<picojson::array>() ? v.get<picojson::array>() : picojson::array{};
}
}  // namespace

class AccessoryListsTest : public AccessoryHarnessTest {
protected:
    // `n` switches, controls U(10, i) with their "active" U(11, i), all ready.
    void LoadSwitches(uint32_t n, uint32_t first = 1) {
        CStructureBuilder b = NewStructure();
        for (uint32_t i = first; i < first + n; ++i)
            AddControl(b, U(10, i), "Switch " + std::to_string(i), "Switch").AddState("active", U(11, i));
        Load(b.Build());
        for (uint32_t i = first; i < first + n; ++i) PushValue(U(11, i), 0);
    }
    static AidList Range(uint32_t from, uint32_t to) {
        AidList aids;
        for (uint32_t i = from; i <= to; ++i) aids.push_back(AidOf(U(10, i)));
        return aids;
    }
    static picojson::value Item(const std::string& aid, bool visible) {
        picojson::object o;
        o["aid"] = picojson::value(aid);
        o["visible"] = picojson::value(visible);
        return picojson::value(o);
    }
    bool Request(const picojson::array& items, bool& changed, std::string& message) {
        return Factory()->HandleVisibiltyJSON(items, changed, message);
    }
    static std::string Stored(const char* key) {
        std::string text;
        CConfigHandler::Get(key, text);
        return text;
    }
};

TEST_F(AccessoryListsTest, FirstBuildShowsTheFirst149AndNewOnesStartHidden) {
    LoadSwitches(160);
    ASSERT_EQ(session->GetState(), ws::ready);
    StartFactory();
    EXPECT_EQ(CountOf(Errors(), kNotConfigured), 1u);
    EXPECT_EQ(ListAids(), Range(1, 160));
    EXPECT_EQ(Visible(), Range(1, 149));
    EXPECT_EQ(StoredList("accessories.json"), Range(1, 160));
    EXPECT_EQ(StoredList("visibleAccessories.json"), Range(1, 149));
    const HAPAccessory* const* data = Factory()->GetVisibleAccessoryData();
    for (size_t i = 0; i < 149; ++i) {
        ASSERT_NE(data[i], nullptr) << i;
        EXPECT_EQ(data[i]->aid, AidOf(U(10, uint32_t(i + 1))));
    }
    EXPECT_EQ(data[149], nullptr);
    EXPECT_EQ(Factory()->GetNumVisibleAccessories(), 149u);

    // Every accessory marked visible: a rebuild still shows the first 149.
    picojson::array all;
    for (uint64_t aid : Range(1, 160)) all.push_back(Item(std::to_string(aid), true));
    bool changed = false;
    std::string message;
    EXPECT_TRUE(Request(all, changed, message));
    EXPECT_TRUE(changed);
    Factory()->CreateAccessoriesFromControls();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Visible(), Range(1, 149));
    EXPECT_EQ(StoredList("visibleAccessories.json"), Range(1, 149));

    // A control that arrives later starts hidden.
    LoadSwitches(161);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ListAids(), Range(1, 161));
    EXPECT_EQ(Visible(), Range(1, 149));
    auto* late = Factory()->GetControlAccessory(AidOf(U(10, 161)));
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(late->IsVisibleInHomeKit());
}

TEST_F(AccessoryListsTest, StoredRecordsLoadOrReportWhatFailed) {
    LoadSwitches(2);
    StartFactory();
    Factory()->Stop();
    picojson::array records = Parse(Stored("accessories.json"));
    ASSERT_EQ(records.size(), 2u);

    struct Case {
        const char* name;
        std::string stored;
        AidList loaded;
        Lines lines;
    };
    picojson::object alarm = records[0].get<picojson::object>();
    alarm["controlType"] = picojson::value(11.0);
    alarm["aid"] = picojson::value("99");
    picojson::object untyped = records[0].get<picojson::object>();
    untyped.erase("controlType");
    const std::string good1 = records[0].serialize(), good2 = records[1].serialize();
    const Case cases[] = {
        // The visible list, stored with the first two, no longer agrees.
        {"unsupported type skipped silently",
         "[" + picojson::value(alarm).serialize() + "," + good1 + "]",
         Range(1, 1),
         {kDummies, kRepaired}},
        {"record without type fails, later ones load",
         "[" + picojson::value(untyped).serialize() + ",3," + good2 + "]",
         Range(2, 2),
         {kDummies, kRepaired, kSomeFailed, kParseFailed}},
        {"an object instead of an array", "{}", {}, {kDummies, kNotArray, kNoStorage}},
        {"not JSON", "[1e400]", {}, {kDummies, kNotArray, kNoStorage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfigHandler::Set("accessories.json", c.stored, true);
        ClearLogFile();
        Factory()->Start(nullptr, nullptr);  // no session: the stored list stays as loaded
        EXPECT_EQ(ListAids(), c.loaded);
        EXPECT_EQ(Errors(), c.lines);
        Factory()->Stop();
    }
}

TEST_F(AccessoryListsTest, ListsSurviveARestartWithTheirTexts) {
    CStructureBuilder b = NewStructure();
    b.AddRoom(U(1, 2), "Küche/Essen", 0);
    const std::string high = "fedcba98-7654-3210-0011223344556677";  // aid above 2^63
    b.AddControl(high, "Tür/Tor Ü", "Switch", U(1, 2), U(2, 1)).AddState("active", U(11, 1));
    AddControl(b, U(10, 2), "Lamp", "Switch").AddState("active", U(11, 2));
    Load(b.Build());
    PushValue(U(11, 1), 0);
    PushValue(U(11, 2), 0);
    StartFactory();
    const uint64_t highAid = 0xfedcba9876543210ull;
    EXPECT_EQ(ListAids(), (AidList{AidOf(U(10, 2)), highAid}));
    EXPECT_NE(Stored("accessories.json").find(R"("Tür\/Tor Ü")"), std::string::npos)
        << Stored("accessories.json");
    const uint64_t hashBefore = CConfigHandler::GetConfigurationNumberHash();
    Factory()->Stop();

    // A restart: the store from its files, the list from the store, unbound.
    CConfigHandler::ResetForTests();
    ClearLogFile();
    session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1);
    StartFactory();
    ASSERT_EQ(ListAids(), (AidList{AidOf(U(10, 2)), highAid}));
    auto* door = Factory()->GetControlAccessory(highAid);
    EXPECT_EQ(door->GetName(), "Tür/Tor Ü");
    EXPECT_EQ(door->GetRoomName(), "Küche/Essen");
    EXPECT_EQ(door->GetControlUuid(), high);
    EXPECT_FALSE(door->IsBound());
    EXPECT_EQ(Errors(), Lines{kDummies});
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), hashBefore);

    // Hiding an accessory changes the visible list and so the hash; a change
    // of the hidden part only does not.
    bool changed = false;
    std::string message;
    ASSERT_TRUE(Request({Item(std::to_string(AidOf(U(10, 2))), false)}, changed, message));
    ASSERT_TRUE(WaitIdle());
    const uint64_t hashHidden = CConfigHandler::GetConfigurationNumberHash();
    EXPECT_NE(hashHidden, hashBefore);
    Factory()->Stop();
    picojson::array records = Parse(Stored("accessories.json"));
    records[0].get<picojson::object>()["name"] = picojson::value("Renamed while hidden");
    CConfigHandler::Set("accessories.json", picojson::value(records).serialize(), true);
    StartFactory();
    Factory()->StoreAccessoryList();
    EXPECT_EQ(Factory()->GetControlAccessory(AidOf(U(10, 2)))->GetName(), "Renamed while hidden");
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), hashHidden);
}

TEST_F(AccessoryListsTest, VisibilityRequestChangesOnlyWhatItMust) {
    LoadSwitches(3);
    StartFactory();
    events.Clear();
    const std::string second = std::to_string(AidOf(U(10, 2)));

    bool changed = false;
    std::string message = "old";
    EXPECT_TRUE(Request({Item(second, false)}, changed, message));
    EXPECT_TRUE(changed);
    EXPECT_EQ(message, "");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(events.Events(), (Lines{"unavailable", "ready"}));
    EXPECT_EQ(Visible(), (AidList{AidOf(U(10, 1)), AidOf(U(10, 3))}));
    EXPECT_EQ(StoredList("visibleAccessories.json"), Visible());

    // The same again: nothing changes, the lists are stored, no restart.
    CConfigHandler::Set("visibleAccessories.json", "[]", true);
    events.Clear();
    EXPECT_TRUE(Request({Item(second, false)}, changed, message));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(events.Events(), Lines{});
    EXPECT_EQ(StoredList("visibleAccessories.json"), Visible());

    // Items that cannot be evaluated change nothing.
    picojson::object numberAid;
    numberAid["aid"] = picojson::value(double(AidOf(U(10, 1))));
    numberAid["visible"] = picojson::value(false);
    picojson::object textVisible;
    textVisible["aid"] = picojson::value(second);
    textVisible["visible"] = picojson::value("true");
    std::vector<picojson::array> bad = {{picojson::value(numberAid)},
                                        {picojson::value(textVisible)},
                                        {picojson::value(1e300)},
                                        {Item(second, true), picojson::value(picojson::array{})}};
    for (const char* aid : {"-1", "+1", " 1", "1 ", "", "0x1", "1e3", "18446744073709551616"})
        bad.push_back({Item(second, true), Item(aid, false)});
    for (const auto& items : bad) {
        SCOPED_TRACE(picojson::value(items).serialize());
        changed = true;
        EXPECT_FALSE(Request(items, changed, message));
        EXPECT_FALSE(changed);
        EXPECT_EQ(message, "Failed at evaluating JSON!");
    }
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(events.Events(), Lines{});
    EXPECT_EQ(Visible(), (AidList{AidOf(U(10, 1)), AidOf(U(10, 3))}));

    // The largest aid parses; an aid no accessory has is logged and ignored.
    std::map<uint64_t, bool> parsed;
    EXPECT_TRUE(CAccessoryFactory::ParseVisibilityJSON({Item("18446744073709551615", true)}, parsed));
    EXPECT_EQ(parsed, (std::map<uint64_t, bool>{{18446744073709551615ull, true}}));
    ClearLogFile();
    EXPECT_TRUE(Request({Item("42", true)}, changed, message));
    EXPECT_FALSE(changed);
    EXPECT_EQ(Errors(),
              Lines{"Error: Received visibilityJson with AID 42 -> this accessory is not available!"});
}

// While the factory holds no list (stopped between passes, or started and
// not yet loaded or built) a request finds no accessory and stores nothing:
// the stored choices stay, and a first start still shows every accessory.
TEST_F(AccessoryListsTest, RequestWithoutAListLeavesTheStoredListsAlone) {
    const std::string second = std::to_string(AidOf(U(10, 2)));
    const std::vector<std::pair<const char*, picojson::array>> requests = {
        {"empty", {}},
        {"unevaluable", {picojson::value(1.0)}},
        {"known aid", {Item(second, true)}},
    };
    auto requestAll = [&] {
        for (const auto& [name, items] : requests) {
            SCOPED_TRACE(name);
            bool changed = true;
            std::string message;
            Request(items, changed, message);
            EXPECT_FALSE(changed);
        }
    };
    // Nothing stored yet.
    requestAll();
    EXPECT_FALSE(CAccessoryFactory::IsConfigured());
    LoadSwitches(3);
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Visible(), Range(1, 3));

    // Stored with one hidden, then stopped.
    bool changed = false;
    std::string message;
    ASSERT_TRUE(Request({Item(second, false)}, changed, message));
    ASSERT_TRUE(WaitIdle());
    Factory()->Stop();
    const std::string all = Stored("accessories.json"), shown = Stored("visibleAccessories.json");
    requestAll();
    EXPECT_EQ(Stored("accessories.json"), all);
    EXPECT_EQ(Stored("visibleAccessories.json"), shown);
    CConfigHandler::ResetForTests();  // what the next start reads
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Visible(), (AidList{AidOf(U(10, 1)), AidOf(U(10, 3))}));
}

// A visibility change is saved before the request returns and takes effect
// only when it was: a failed save (of either configuration file) leaves the
// visibility, the stored lists and the files as they were, and starts no
// rebuild.
TEST_F(AccessoryListsTest, VisibilityChangeTakesEffectOnlyOnceSaved) {
    LoadSwitches(3);
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    const std::string second = std::to_string(AidOf(U(10, 2)));
    const AidList all = Range(1, 3);
    auto fileOf = [](const char* name) { return zk::utils::FSHandler::GetPath(name); };
    for (const char* blocked : {"pluginStore.json", "pluginStoreOther.json"}) {
        SCOPED_TRACE(blocked);
        ASSERT_TRUE(CConfigHandler::Load());  // as at a start: loaded before anything is blocked
        const std::string relevant = ReadWholeFile(fileOf("pluginStore.json"));
        const std::string other = ReadWholeFile(fileOf("pluginStoreOther.json"));
        // A folder in the file's place: its replacement fails.
        const std::string path = fileOf(blocked), aside = path + ".aside";
        ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        events.Clear();
        bool changed = true;
        std::string message;
        EXPECT_FALSE(Request({Item(second, false)}, changed, message));
        EXPECT_FALSE(changed);
        EXPECT_EQ(message, "Storing configuration failed");
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(events.Events(), Lines{});
        EXPECT_EQ(Visible(), all);
        EXPECT_EQ(StoredList("visibleAccessories.json"), all);
        ASSERT_EQ(rmdir(path.c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
        EXPECT_EQ(ReadWholeFile(fileOf("pluginStore.json")), relevant);
        EXPECT_EQ(ReadWholeFile(fileOf("pluginStoreOther.json")), other);
        // Nothing of the failed change is saved with a later value either.
        CConfigHandler::Set("qbTempUnit", "0", true);
        CConfigHandler::ResetForTests();
        EXPECT_EQ(StoredList("visibleAccessories.json"), all);
    }
    // Saved: the files hold the change when the request returns.
    events.Clear();
    bool changed = false;
    std::string message;
    ASSERT_TRUE(Request({Item(second, false)}, changed, message));
    EXPECT_TRUE(changed);
    CConfigHandler::ResetForTests();  // what a start would read now
    const AidList shown = {AidOf(U(10, 1)), AidOf(U(10, 3))};
    EXPECT_EQ(StoredList("visibleAccessories.json"), shown);
    picojson::array records = Parse(Stored("accessories.json"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records[1].get<picojson::object>().at("visible").get<bool>());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(events.Events(), (Lines{"unavailable", "ready"}));
    EXPECT_EQ(Visible(), shown);
}

// After a save cut short between the two files the lists disagree; a start
// takes the accessory list (the record the load uses) and rebuilds the
// visible list from its flags, with one line.
TEST_F(AccessoryListsTest, StartRepairsAVisibleListThatDisagrees) {
    LoadSwitches(3);
    StartFactory();
    ASSERT_TRUE(WaitIdle());
    Factory()->Stop();
    const std::string records = Stored("accessories.json");
    const std::string line = kRepaired;
    struct Case {
        const char* name;
        std::optional<std::string> visible;  // none: the key is missing
        bool repaired;
    };
    const Case cases[] = {
        {"older visible list", std::string("[]"), true},
        {"one too many", std::nullopt, true},
        {"not JSON", std::string("[1"), true},
        {"agreeing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.visible.value_or("");
        if (c.name == std::string("one too many")) {
            picojson::array list = Parse(records);
            list.push_back(list[0]);
            text = picojson::value(list).serialize();
        }
        if (c.repaired) {
            CConfigHandler::Set("visibleAccessories.json", text, true);
        }
        CConfigHandler::ResetForTests();  // a start reads the files
        ClearLogFile();
        Factory()->Start(nullptr, nullptr);
        Factory()->Stop();
        EXPECT_EQ(StoredList("visibleAccessories.json"), Range(1, 3));
        CConfigHandler::ResetForTests();
        EXPECT_EQ(StoredList("visibleAccessories.json"), Range(1, 3));
        const Lines logged = Errors();
        EXPECT_EQ(CountOf(logged, line), c.repaired ? 1u : 0u);
    }
}
