// The accessory base: stored records, accessory IDs, the bridge, the
// identify sequence and the offline state.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "homekit/accessories/HkHelper.h"
#include "homekit/accessories/QbBridgeAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/services/SwitchService.h"
#include "support/PluginSeamRecorder.h"
#include "tests/homekit/AccessoryFixture.h"
#include "utils/PluginUtils.h"
#include "utils/Utf8.h"
#include "wscommunicator/SwitchControl.h"

using namespace zk::homekit;
using namespace hk::test;
using zk::utils::HkHelper;
namespace ws = zk::wscommunicator;

namespace {

// Builds accessories from JSON text, from controls of a loaded structure or directly, then checks
// what they store, what their HAP record shows and what they do on an identify request. A stored
// record leaves through GetJson and comes back through the constructor that takes the object. In
// the identify tests StepAccessory writes its steps into a StepLog that the test owns too, so the
// log stays readable while the timer thread works and after the accessory is deleted. Identify is
// called inside RunOnLoop, which returns once the call is done. ParseObject gives an empty object
// for JSON of another kind.
picojson::object ParseObject(const std::string& text) {
    picojson::value v;
    EXPECT_TRUE(zk::utils::ParseJson(text, v)) << text;
    return v.is<picojson::object>() ? v.get<picojson::object>() : picojson::object();
}

// ---------------------------------------------------------------- records

TEST(AccessoryRecord, StoredAidIsAStrictUnsignedDecimalText) {
    // The result 0 stands both for the stored text "0" and for a text that cannot be read. The
    // largest accepted value is 2^64 - 1; one more gives 0 and does not wrap. The 21 digit text
    // would be worth 1, but it is longer than the 20 digits a uint64_t can need and is refused.
    struct Case {
        const char* aid;  // the JSON value of "aid"
        uint64_t expected;
    } cases[] = {
        {R"("123")", 123},
        {R"("18446744073709551615")", std::numeric_limits<uint64_t>::max()},
        {R"("9223372036854775808")", uint64_t(1) << 63},
        {R"("0")", 0},
        {R"("18446744073709551616")", 0},
        {R"("99999999999999999999")", 0},
        {R"("000000000000000000001")", 0},  // 21 digits
        {R"("-1")", 0},
        {R"("+5")", 0},
        {R"(" 5")", 0},
        {R"("5 ")", 0},
        {R"("0x10")", 0},
        {R"("1e3")", 0},
        {R"("")", 0},
        {R"("12abc")", 0},
        {"123", 0},  // a number, not a text
        {"null", 0},
        {R"({"a":1})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aid);
        // The case text is pasted in as raw JSON, so its own quotes decide whether the record
        // holds a text, a number, null or an object.
        CSwitchAccessory a(ParseObject(std::string(R"({"name":"N","aid":)") + c.aid + "}"));
        EXPECT_EQ(a.GetAid(), c.expected);
    }
    CSwitchAccessory none(ParseObject(R"({"name":"N"})"));
    EXPECT_EQ(none.GetAid(), 0u);
    EXPECT_EQ(none.GetSerialNumber(), "");
}

class AccessoryRecordTest : public AccessoryTest {};

// This aid is above the int64_t range and needs more digits than a double holds exactly, so a
// detour through either type on the way out or back would change it.
TEST_F(AccessoryRecordTest, AnAidAbove2To63SurvivesTheStoredList) {
    const std::string uuid = "fedcba98-7654-3210-0000000000000001";
    auto b = NewStructure();
    AddControl(b, uuid, "High", "Switch").AddState("active", U(4, 1));
    Load(b.Build());
    auto a = BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(uuid));
    EXPECT_EQ(a->GetAid(), 18364758544493064720ull);
    // The record is written as decimal text and then read by the constructor, which must give the
    // same aid and control uuid without the structure's help.
    picojson::object json;
    a->GetJson(json);
    EXPECT_EQ(json["aid"].to_str(), "18364758544493064720");
    CSwitchAccessory back(json);
    EXPECT_EQ(back.GetAid(), 18364758544493064720ull);
    EXPECT_EQ(back.GetControlUuid(), uuid);
}

TEST_F(AccessoryRecordTest, StoredKeysOfASwitch) {
    auto b = NewStructure();
    AddControl(b, U(16, 1), "Lamp", "Switch").AddState("active", U(4, 1));
    b.AddControl(U(17, 1), "Roomless", "Switch", "", U(2, 1)).AddState("active", U(4, 2));
    Load(b.Build());
    auto lamp = BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(U(16, 1)));
    picojson::object json;
    json["aid"] = picojson::value("stale");  // replaced
    lamp->GetJson(json);
    std::vector<std::string> keys;
    // picojson keeps an object in a std::map, so the keys come out sorted and can be compared with
    // an alphabetical list. A key that is added, dropped or renamed in the stored record fails
    // here.
    for (const auto& [k, v] : json) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"aid", "control", "controlType", "model", "name", "serial",
                                              "visible", "zkRoomName", "zkRoomUuid", "zkType"}));
    // The aid is stored as text because a JSON number is a double in picojson and is exact only up
    // to 2^53. The small controlType is stored as a number.
    EXPECT_EQ(json["aid"], picojson::value(std::to_string((uint64_t(16) << 32) + 1)));
    EXPECT_EQ(json["control"], picojson::value(U(16, 1)));
    EXPECT_EQ(json["controlType"], picojson::value(2.0));
    EXPECT_EQ(json["model"], picojson::value("Switch"));
    EXPECT_EQ(json["name"], picojson::value("Lamp"));
    EXPECT_EQ(json["serial"], picojson::value(U(16, 1)));
    EXPECT_EQ(json["visible"], picojson::value(true));
    EXPECT_EQ(json["zkRoomName"], picojson::value("Room"));
    EXPECT_EQ(json["zkRoomUuid"], picojson::value(U(1, 1)));
    EXPECT_EQ(json["zkType"], picojson::value("Switch"));

    // Read back: the same record.
    CSwitchAccessory back(json);
    picojson::object again;
    back.GetJson(again);
    EXPECT_EQ(picojson::value(again).serialize(), picojson::value(json).serialize());
    // An accessory read from a record has no control behind it, so the values written by the
    // second GetJson came from the record alone.
    EXPECT_FALSE(back.IsBound());

    picojson::object roomless;
    BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(U(17, 1)))->GetJson(roomless);
    // Reading a missing key with operator[] would insert a null, and null is not equal to a text.
    // The two checks therefore also show that a control without a room still writes both keys.
    EXPECT_EQ(roomless["zkRoomName"], picojson::value(""));
    EXPECT_EQ(roomless["zkRoomUuid"], picojson::value(""));

    // Keys of another kind keep the initial values.
    CSwitchAccessory odd(ParseObject(R"({"controlType":"2","visible":1,"zkType":5,"control":null})"));
    // Each value here has the wrong JSON type: a text for the number, a number for the flag and
    // for the text, and null for the uuid. The flag starts as true, so an accessory with an
    // unreadable flag stays visible.
    EXPECT_EQ(odd.GetControlType(), 0u);
    EXPECT_TRUE(odd.IsVisibleInHomeKit());
    EXPECT_EQ(odd.GetZkControlType(), "");
    EXPECT_EQ(odd.GetControlUuid(), "");
}

TEST_F(AccessoryRecordTest, LongNamesAreCutInTheRecordOnly) {
    const std::string name(70, 'n');
    auto b = NewStructure();
    AddControl(b, U(16, 1), name, "Switch").AddState("active", U(4, 1));
    Load(b.Build());
    auto a = BuildAccessory<CSwitchAccessory>(Get<ws::CSwitchControl>(U(16, 1)));
    // The HAP record holds at most 63 bytes of the name, while the stored JSON keeps all 70, so a
    // save and reload does not shorten the user's name.
    EXPECT_EQ(std::string(a->GetHAPAccessory()->name), std::string(63, 'n'));
    picojson::object json;
    a->GetJson(json);
    EXPECT_EQ(json["name"].to_str(), name);
    // The callback is a static function, so the record carries no pointer to its accessory; the
    // accessory has to be found again from the request.
    EXPECT_EQ(a->GetHAPAccessory()->callbacks.identify, &CAccessoryBase::IdentifyAccessory);
}

// ------------------------------------------------------------ accessory IDs

TEST(HkHelper, AidsAndSerials) {
    const std::string u = "00000001-0002-0003-0405060708090a0b";
    // The first three groups of the uuid, read as hex, fill the aid from the top: 1 * 2^32 + 2 *
    // 2^16 + 3 = 4294967296 + 131072 + 3 = 4295098371. The last group is not used.
    const uint64_t base = (uint64_t(1) << 32) + (uint64_t(2) << 16) + 3;
    EXPECT_EQ(base, 4295098371u);
    struct Case {
        std::string uuid;
        int16_t mood;
        uint64_t aid;
    } cases[] = {
        {u, 0, base},
        {u, 3, base + 3},
        {u, -1, base - 1},
        {"ffffffff-ffff-ffff-0000000000000000", 1, 0},  // wraps to the invalid aid
        {"", 5, 5},
        {"", 1, HkHelper::kBridgeAid},  // the bridge's aid
        {"", -1, std::numeric_limits<uint64_t>::max()},
        {"00000010-0000-0001-0000000000000001", 0, 68719476737u},        // these two collide:
        {"00000010-0000-0001-0000000000000002", 0, 68719476737u},        // the bytes after C do not count
        {"0000000a-zzzz-0003-0000000000000000", 0, uint64_t(10) << 32},  // B unreadable: C stays 0 too
        {"fedcba98-7654-3210-0000000000000001", 0, 18364758544493064720ull},
    };
    // The mood is added to the uuid's value as a signed number in 64 bit unsigned arithmetic. Mood
    // -1 on the base gives base - 1, and on a value of 0 it wraps to the maximum. The result may
    // therefore be 0 or the bridge's aid, which is why IsReservedAid exists beside it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid + " mood " + std::to_string(c.mood));
        EXPECT_EQ(HkHelper::AidFromUuid(c.uuid, c.mood), c.aid);
    }
    EXPECT_TRUE(HkHelper::IsReservedAid(0));
    EXPECT_TRUE(HkHelper::IsReservedAid(1));
    EXPECT_FALSE(HkHelper::IsReservedAid(2));
    // Mood 0 stands for the control itself and leaves the uuid as it is. Other moods are appended
    // in decimal with their sign, so two moods of one control never share a serial.
    EXPECT_EQ(HkHelper::SerialForMood(u, 0), u);
    EXPECT_EQ(HkHelper::SerialForMood(u, 3), u + "/3");
    EXPECT_EQ(HkHelper::SerialForMood(u, -2), u + "/-2");
}

// ------------------------------------------------------------------ bridge

std::vector<uint64_t> Iids(const HAPAccessory* record) {
    // Both arrays end with a null pointer and must not be null themselves. Each service's iid
    // comes first, followed by those of its characteristics, so the result also pins the order
    // inside the record.
    std::vector<uint64_t> all;
    for (const HAPService* const* s = record->services; *s; s++) {
        all.push_back((*s)->iid);
        for (const HAPCharacteristic* const* c = (*s)->characteristics; *c; c++) all.push_back((*c)->iid);
    }
    return all;
}

// The record's serial number: the accessory's own text when it is fit as it
// is, else a cut copy (never the raw text), also after the record is rebuilt.
TEST_F(AccessoryRecordTest, TheRecordsSerialNumberIsTheFitText) {
    // For broken UTF-8 the expected text comes from Utf8Valid itself, so these cases check that
    // the record went through it with the limit of 63, not what it makes of the bytes. The last
    // case ends in the middle of a two byte character.
    const std::string longSerial(70, 'a');
    struct {
        std::string serial;
        std::string record;
    } cases[] = {{"504F94000000", "504F94000000"},
                 {"", ""},
                 {longSerial, longSerial.substr(0, 63)},
                 {"\xff\xfe", zk::utils::Utf8Valid("\xff\xfe", 63)},
                 {"ab\xc3", zk::utils::Utf8Valid("ab\xc3", 63)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        auto bridge = BuildAccessory<CQbBridgeAccessory>("Box", c.serial);
        EXPECT_EQ(std::string(bridge->GetHAPAccessory()->serialNumber), c.record);
        bridge->PrepareHAPAccessory();
        EXPECT_EQ(std::string(bridge->GetHAPAccessory()->serialNumber), c.record);
    }
}

TEST_F(AccessoryRecordTest, TheBridgeRecordAndItsIdentify) {
    PluginSeamRecorder plugin;
    auto bridge = BuildAccessory<CQbBridgeAccessory>("Box", "504F94000000");
    const HAPAccessory* r = bridge->GetHAPAccessory();
    EXPECT_EQ(r->aid, 1u);
    EXPECT_EQ(r->category, kHAPAccessoryCategory_Bridges);
    EXPECT_STREQ(r->name, "Box");
    EXPECT_STREQ(r->model, "Zentrik Quenbox");
    EXPECT_STREQ(r->serialNumber, "504F94000000");
    EXPECT_STREQ(r->manufacturer, "Zentrik Electronics GmbH");
    EXPECT_STREQ(r->firmwareVersion, "1.0.0");
    EXPECT_STREQ(r->hardwareVersion, "1");
    EXPECT_STREQ(r->productData, "5d1e0b7a3c92f468");
    EXPECT_EQ(Iids(r),
              (std::vector<uint64_t>{1, 5, 2, 3, 4, 6, 7, 8, 9, 10, 32, 34, 35, 36, 37, 16, 17, 18}));

    const uint32_t step = 20;
    CAccessoryBase::SetTimings({step});
    auto started = Clock::now();
    loop->RunOnLoop([&] { bridge->Identify(); });
    ASSERT_TRUE(plugin.WaitForCalls(2));
    std::this_thread::sleep_for(milliseconds(4 * step));  // step 9 passes without a call
    auto calls = plugin.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].start);
    EXPECT_EQ(calls[0].thread, loop->ThreadId()) << "step 1 on the caller";
    EXPECT_FALSE(calls[1].start);
    EXPECT_NE(calls[1].thread, loop->ThreadId());
    // The second call may come no sooner than seven intervals after the first, here 7 * 20 = 140
    // ms. Only a lower bound is checked, because a timer on a busy machine can run late.
    EXPECT_GE(calls[1].at - calls[0].at, milliseconds(7 * step));
    EXPECT_GE(calls[0].at, started);
}

// ---------------------------------------------------------------- identify

// A plain accessory whose identify steps are recorded in a log that outlives
// it; step 1 returns a new value each time.
struct StepLog {
    struct Step {
        uint8_t step;
        int32_t saved;
        std::thread::id thread;
        std::string threadName;
    };
    // Guards steps and order, which are written on the run loop and on the timer thread while the
    // test reads them. The getters return copies, so a test can walk through a result while new
    // steps arrive.
    std::mutex mtx;
    std::vector<Step> steps;
    std::vector<std::string> order;  // "begin N" / "end N"
    void Add(Step s) {
        std::lock_guard<std::mutex> lock(mtx);
        steps.push_back(std::move(s));
    }
    void Mark(const std::string& event) {
        std::lock_guard<std::mutex> lock(mtx);
        order.push_back(event);
    }
    std::vector<Step> Steps() {
        std::lock_guard<std::mutex> lock(mtx);
        return steps;
    }
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> lock(mtx);
        return order;
    }
};

class StepAccessory final : public CAccessoryBase {
public:
    explicit StepAccessory(std::shared_ptr<StepLog> log, uint64_t aid = 7)
        : CAccessoryBase("Steps", "Test", "SN", aid), log(std::move(log)) {}
    // The sequence has to stop here and not only in the base destructor: by then the members and
    // the PerformIdentify override of this class are gone, and a late step would use them.
    ~StepAccessory() override { StopIdentify(); }
    // "begin" is logged before onStep and the step itself after it, so a step held in onStep shows
    // as begun but is not yet in steps. Step 1 returns 10 in the first run and 20 in the second,
    // which tells the runs apart. The other steps return -1, which would show up in saved if a
    // later result replaced that of step 1.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override {
        int now = ++inside;
        // The counter goes above 1 only when a second step enters before the first has left,
        // whichever threads they are on. The flag is never cleared, so one overlap is enough to
        // fail the test.
        if (now > 1) overlapped = true;
        log->Mark("begin " + std::to_string(step));
        if (onStep) onStep(step);
        log->Add({step, saved, std::this_thread::get_id(), ThreadName()});
        log->Mark("end " + std::to_string(step));
        --inside;
        return step == 1 ? ++runs * 10 : -1;
    }
    std::function<void(uint8_t)> onStep;  // set before the first Identify
    std::atomic<bool> overlapped{false};

private:
    std::shared_ptr<StepLog> log;
    std::atomic<int> inside{0};
    int32_t runs = 0;  // step 1 only, under the timer's ordering
};

class IdentifyTest : public AccessoryTest {
protected:
    std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
};

TEST_F(IdentifyTest, NineStepsStepOneOnTheCallerTheRestOnTheTimer) {
    auto a = BuildAccessory<StepAccessory>(log);
    loop->RunOnLoop([&] { a->Identify(); });
    ASSERT_TRUE(WaitUntil([&] { return log->Steps().size() == 9; }));
    std::this_thread::sleep_for(milliseconds(60));  // and no tenth
    auto steps = log->Steps();
    ASSERT_EQ(steps.size(), 9u);
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].step, i + 1);
        EXPECT_EQ(steps[i].saved, i == 0 ? 0 : 10) << "step 1's result is handed to the later steps";
        if (i == 0) {
            EXPECT_EQ(steps[i].thread, loop->ThreadId());
        } else {
            EXPECT_EQ(steps[i].threadName, "Timer");
        }
    }
}

TEST_F(IdentifyTest, ARequestDuringTheSequenceStartsAgainWithAFreshSavedValue) {
    auto a = BuildAccessory<StepAccessory>(log);
    loop->RunOnLoop([&] { a->Identify(); });
    ASSERT_TRUE(WaitUntil([&] { return log->Steps().size() >= 3; }));
    loop->RunOnLoop([&] { a->Identify(); });  // between steps 3 and 4 (or later)
    // The first run may also reach step 9 before the request arrives, so step 9 alone is not
    // enough; the saved value 20 marks the end of the second run.
    ASSERT_TRUE(WaitUntil([&] {
        auto s = log->Steps();
        return !s.empty() && s.back().step == 9 && s.back().saved == 20;
    }));
    auto steps = log->Steps();
    size_t restart = 0;
    // Keeps the index of the last step 1. Everything before it belongs to the first run, and at
    // least three steps were logged before the request.
    for (size_t i = 1; i < steps.size(); i++) {
        if (steps[i].step == 1) restart = i;
    }
    ASSERT_GE(restart, 3u);
    EXPECT_EQ(steps[restart].saved, 0);
    EXPECT_EQ(steps[restart].thread, loop->ThreadId());
    // Exactly nine entries from the restart on means that no step left over from the first run
    // slipped in between.
    EXPECT_EQ(steps.size() - restart, 9u);
    for (size_t i = restart + 1; i < steps.size(); i++) EXPECT_EQ(steps[i].saved, 20);
    for (size_t i = 0; i < restart; i++)
        EXPECT_EQ(steps[i].step, i + 1) << "the first run in order until the restart";
}

TEST_F(IdentifyTest, DeletedMidSequenceNoLaterStep) {
    auto a = BuildAccessory<StepAccessory>(log);
    loop->RunOnLoop([&] { a->Identify(); });
    ASSERT_TRUE(WaitUntil([&] { return log->Steps().size() >= 2; }));
    a.reset();
    // Counted after the reset, since a step already running may still be logged while the
    // accessory goes away. The count below 9 shows that the sequence was really cut short.
    size_t seen = log->Steps().size();
    std::this_thread::sleep_for(milliseconds(5 * CAccessoryBase::GetTimings().identifyStepMs));
    EXPECT_EQ(log->Steps().size(), seen);
    EXPECT_LT(seen, 9u);
}

// A request while a step runs on the timer waits for that step: step 1 of
// the new sequence begins only after the running step has ended.
TEST_F(IdentifyTest, ARestartWaitsForTheRunningStep) {
    CAccessoryBase::SetTimings({});  // step 3 is far off: only a request can follow step 2
    auto a = BuildAccessory<StepAccessory>(log);
    std::promise<void> inStep2;
    std::mutex gate;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> held{false};
    a->onStep = [&](uint8_t step) {
        // Only the first step 2 is held. The new sequence has a step 2 as well, and a second
        // set_value on the promise would throw.
        if (step != 2 || held.exchange(true)) return;
        inStep2.set_value();
        std::unique_lock<std::mutex> lock(gate);
        cv.wait(lock, [&] { return open; });
    };
    loop->RunOnLoop([&] { a->Identify(); });
    ASSERT_EQ(inStep2.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::atomic<bool> requested{false};
    // The request needs its own thread: RunOnLoop does not return while Identify waits for step 2,
    // and it is the test thread that has to open the gate.
    std::thread requester([&] {
        loop->RunOnLoop([&] {
            requested = true;
            a->Identify();
        });
    });
    // The request has begun while step 2 is held; it then waits for that step.
    ASSERT_TRUE(WaitUntil([&] { return requested.load(); }));
    // Gives a restart that does not wait the time to log its "begin 1" before "end 2", which the
    // order check below would then see.
    std::this_thread::sleep_for(milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    cv.notify_all();
    requester.join();
    auto order = log->Order();
    // Only the first six events are compared, because the new sequence may already have gone on to
    // its own step 2.
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
              (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 1", "end 1"}));
    EXPECT_FALSE(a->overlapped.load());
}

TEST_F(IdentifyTest, ManyRestartsNeverOverlap) {
    CAccessoryBase::SetTimings({1});
    auto a = BuildAccessory<StepAccessory>(log);
    a->onStep = [](uint8_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    // The pauses run from 0 to 1800 microseconds against steps of 200 microseconds every
    // millisecond, so the requests fall before, inside and after running steps.
    for (int i = 0; i < 150; i++) {
        loop->RunOnLoop([&] { a->Identify(); });
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 7)));
    }
    // Step 1 of the last request is logged before RunOnLoop returns, so a step 9 at the end of the
    // log can only belong to the last sequence.
    ASSERT_TRUE(WaitUntil([&] {
        auto s = log->Steps();
        return !s.empty() && s.back().step == 9;
    }));
    EXPECT_FALSE(a->overlapped.load());
}

TEST_F(IdentifyTest, TheRecordCallbackFindsItsAccessory) {
    auto a = BuildAccessory<StepAccessory>(log, 9);
    directory->Add(a.get());
    HAPAccessoryIdentifyRequest known{kHAPTransportType_IP, nullptr, a->GetHAPAccessory()};
    HAPAccessory strangerRecord{};
    strangerRecord.aid = 10;
    HAPAccessoryIdentifyRequest unknown{kHAPTransportType_IP, nullptr, &strangerRecord};
    // Both start with the opposite of the expected result, so a callback that did not run cannot
    // pass.
    HAPError found = kHAPError_Unknown, notFound = kHAPError_None;
    loop->RunOnLoop([&] {
        found = a->GetHAPAccessory()->callbacks.identify(nullptr, &known, nullptr);
        notFound = CAccessoryBase::IdentifyAccessory(nullptr, &unknown, nullptr);
    });
    EXPECT_EQ(found, 0);
    EXPECT_EQ(notFound, 1);
    ASSERT_FALSE(log->Steps().empty());
    EXPECT_EQ(log->Steps()[0].step, 1);
    // The directory was given a plain pointer, so the entry goes before the accessory is deleted.
    directory->Remove(a.get());
}

// ------------------------------------------------------------------ offline

TEST(AccessoryOffline, EitherFlagMakesItOfflineNamesAndInformationNever) {
    auto a = TestAccessory::Build("Lamp", 5, {[] { return new CSwitchService("Lamp", true); }});
    auto* sw = a->Service<CSwitchService>(64);
    auto* info = a->GetInformationService();
    std::vector<CCharacteristicBase*> infoCharacteristics;
    info->GetCharacteristics(infoCharacteristics);
    // Checks one state at every level: the accessory, its service and the On characteristic follow
    // the flags, while the service's name and the whole information service stay online.
    auto expect = [&](bool offline) {
        EXPECT_EQ(a->IsOffline(), offline);
        EXPECT_EQ(sw->GetDeviceOffline(), offline);
        EXPECT_EQ(sw->On()->GetDeviceOffline(), offline);
        EXPECT_FALSE(sw->Name()->GetDeviceOffline());
        EXPECT_FALSE(info->GetDeviceOffline());
        for (CCharacteristicBase* c : infoCharacteristics) EXPECT_FALSE(c->GetDeviceOffline()) << c->GetIID();
    };
    expect(false);
    a->SetWebsocketOffline(true);
    a->SetSystemStatusOffline(true);
    expect(true);
    a->SetWebsocketOffline(false);
    expect(true);
    // The websocket flag is set before the other is cleared, so the accessory does not pass
    // through online between the two checks. Only with both flags false does it come back.
    a->SetWebsocketOffline(true);
    a->SetSystemStatusOffline(false);
    expect(true);
    a->SetWebsocketOffline(false);
    expect(false);
}

}  // namespace
