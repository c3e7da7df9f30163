// The value formats: validation, log texts and the HAP records they build.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/CharacteristicCallbacks.h"
#include "homekit/characteristics/DataCharacteristic.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/HeatCoolStateCharacteristic.h"
#include "homekit/characteristics/IntCharacteristic.h"
#include "homekit/characteristics/NameCharacteristic.h"
#include "homekit/characteristics/PositionStateCharacteristic.h"
#include "homekit/characteristics/StringCharacteristic.h"
#include "homekit/characteristics/TLV8Characteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/SecuritySystemService.h"
#include "homekit/services/ThermostatService.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"

using namespace zk::homekit;

namespace {

// Splits the log at newlines, and a final newline adds no empty entry: "a\nb\n" gives two lines,
// as "a\nb" does. An empty log gives an empty vector, which the tests below read as "nothing was
// logged".
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string log = hk::test::ReadLogFile();
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

class TypedCharacteristics : public ::testing::Test {
protected:
    // Runs before each test. Several tests compare the exact number of log lines, so lines left by
    // an earlier test would break them.
    void SetUp() override {
        hk::test::HomeKitAppTestAccess::Reset();
        hk::test::ClearLogFile();
        sink = std::make_unique<hk::test::RecordingSink>();
    }
    std::unique_ptr<hk::test::RecordingSink> sink;  // no scheduler behind it: records only
};

// The order matters at the upper end: 38.26 is clamped to 38 first and then already lies on a
// step. Inside the range the value goes to the nearest step, so 21.37 becomes 21.4.
TEST_F(TypedCharacteristics, FloatClampsThenSnapsToTheStepAndNeverStoresNaN) {
    CFloatCharacteristic t("TargTemp", &kHAPCharacteristicType_TargetTemperature, 149);
    EXPECT_EQ(t.readValue(), 0.0f);
    t.SetValueRange(10, 38, 0.1f);
    EXPECT_EQ(t.readValue(), 10.0f) << "the initial value follows the range";
    CFloatCharacteristic p("RotationSpd", &kHAPCharacteristicType_RotationSpeed, 131);
    p.SetValueRange(0, 100, 1);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        CFloatCharacteristic* c;
        float in;
        float out;
    };
    // Infinities end at the nearer limit like other values out of range. The two ties, 49.5 and
    // 50.5, both give 50: a half goes to the even step, not away from zero.
    const Case cases[] = {
        {&t, 9, 10},       {&t, 38.26f, 38}, {&t, 21.37f, 21.4f}, {&t, inf, 38},   {&t, -inf, 10},
        {&p, 100.4f, 100}, {&p, -3, 0},      {&p, 49.5f, 50},     {&p, 50.5f, 50}, {&p, 33.333f, 33},
    };
    // Compared with a tolerance, because multiples of 0.1 such as 21.4 have no exact float form.
    for (const Case& c : cases) EXPECT_NEAR(c.c->validateValue(c.in), c.out, 1e-5) << c.in;

    CFloatCharacteristic h("RelHumidity", &kHAPCharacteristicType_CurrentRelativeHumidity, 98);
    h.SetValueRange(0, 100, 1);
    EXPECT_TRUE(h.updateValue(40, true));
    // Drops whatever the update to 40 recorded, so the check for an empty sink below concerns the
    // NaN update alone.
    sink->Clear();
    EXPECT_FALSE(h.updateValue(std::nanf(""), true));
    EXPECT_EQ(h.readValue(), 40.0f);
    EXPECT_TRUE(sink->Calls().empty()) << "a NaN is no change";
    // updateValue() refusing a NaN is not enough: validateValue() called on its own must not hand
    // one back either.
    EXPECT_FALSE(std::isnan(h.validateValue(std::nanf(""))));

    CFloatCharacteristic unstepped("Free", &kHAPCharacteristicType_CurrentTemperature, 1);
    unstepped.SetValueRange(0, 100, 0);
    EXPECT_EQ(unstepped.validateValue(21.37f), 21.37f) << "a step of 0 snaps nothing";
}

TEST_F(TypedCharacteristics, AHomeKitWriteOfNaNIsRefusedBeforeAnythingIsStored) {
    hk::test::TestLookup lookup;
    auto accessory = hk::test::TestAccessory::Build(
        "Thermostat", 5, {[] { return new CThermostatService("Room", true, true, true); }});
    lookup.AddAccessory(accessory.get());
    CFloatCharacteristic* target = accessory->Service<CThermostatService>(144)->TargTemp();
    // The callback gets a null context and a request holding only the C records of characteristic,
    // service and accessory. It has to find the C++ object from these, so all three must belong to
    // the same accessory.
    auto* record = reinterpret_cast<const HAPFloatCharacteristic*>(target->GetHAPCharacteristic());
    HAPFloatCharacteristicWriteRequest request{kHAPTransportType_IP, nullptr, record,
                                               accessory->GetService(144)->GetHAPService(),
                                               accessory->GetHAPAccessory()};
    // The refusal must leave no trace: no anti-ghost active, and the value still at 10, the lower
    // limit it started from.
    EXPECT_EQ(HandleFloatWrite(nullptr, &request, std::nanf(""), nullptr), kHAPError_Unknown);
    EXPECT_FALSE(target->IsAntiGhostActive());
    EXPECT_EQ(target->readValue(), 10.0f);
    // The same request with a real number is accepted afterwards, so the refusal does not block
    // later writes. The stored value is snapped as in validateValue(): 21.37 is kept as 21.4.
    EXPECT_EQ(HandleFloatWrite(nullptr, &request, 21.37f, nullptr), kHAPError_None);
    EXPECT_NEAR(target->readValue(), 21.4f, 1e-5);
}

// 2 lies within 0 to 3 but is not listed, so it falls back to 0 and is logged. 7 is clamped to 3,
// which is listed, and passes silently. If the list were checked first, 7 would end as 0 with a
// log entry.
TEST_F(TypedCharacteristics, UInt8ClampsBeforeCheckingItsValidValues) {
    CUInt8Characteristic c("Mode", &kHAPCharacteristicType_Active, 1, 0, 3);
    c.SetValidValuesVector({0, 1, 3});
    const std::string name = c.GetLogName();
    EXPECT_EQ(c.validateValue(2), 0);
    auto lines = LogLines();
    // A fatal check, because the loop below indexes three lines and would read past the end of a
    // shorter vector.
    ASSERT_EQ(lines.size(), 3u);
    const char* texts[] = {" Value provided (2) not part of valid values!", "    input was: 2",
                           "    defaulting to: 0"};
    // The name must appear twice in each line: between spaces as the tag, and again directly in
    // front of the message text.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NE(lines[i].find(" " + name + " "), std::string::npos) << "tag: " << lines[i];
        EXPECT_NE(lines[i].find(name + texts[i]), std::string::npos) << lines[i];
    }
    hk::test::ClearLogFile();
    EXPECT_EQ(c.validateValue(7), 3);
    EXPECT_TRUE(LogLines().empty()) << "clamped to a valid value: no line";
}

TEST_F(TypedCharacteristics, HeatCoolAndSecurityStatesOutsideTheirListsFallBackToTheFirst) {
    CThermostatService coolOnly("Room", true, false, true);
    coolOnly.InitializeService();
    // With the flags given above, the target state refuses 1 but accepts 2. The refused value
    // falls back to 0, and the log shows both with their names instead of bare numbers.
    EXPECT_EQ(coolOnly.TargHCState()->validateValue(1), 0);
    std::string log = hk::test::ReadLogFile();
    EXPECT_NE(log.find("Value provided ([1 - Heat]) not part of valid values!"), std::string::npos) << log;
    EXPECT_NE(log.find("    input was: [1 - Heat]"), std::string::npos);
    EXPECT_NE(log.find("    defaulting to: [0 - Off]"), std::string::npos);
    EXPECT_EQ(coolOnly.TargHCState()->validateValue(2), 2);

    hk::test::ClearLogFile();
    CSecuritySystemService security("Alarm", true);
    security.InitializeService();
    // The two security characteristics keep separate lists: the current state takes 4 without a
    // log line, while the target state refuses 2 and falls back to 0. One refusal writes three
    // lines.
    EXPECT_EQ(security.CurrentState()->validateValue(4), 4);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(security.TargetState()->validateValue(2), 0);
    EXPECT_EQ(LogLines().size(), 3u);
    EXPECT_NE(hk::test::ReadLogFile().find("    defaulting to: [0 - StayArm]"), std::string::npos);
}

TEST_F(TypedCharacteristics, LogTexts) {
    CFloatCharacteristic f("f", &kHAPCharacteristicType_CurrentTemperature, 1);
    EXPECT_EQ(f.getValueString(21.5f), "21.500000");
    CSecuritySystemService security("Alarm", true);
    security.InitializeService();
    EXPECT_EQ(security.CurrentState()->getValueString(4), "[4 - AlarmTriggered]");
    CUInt8Characteristic u("u", &kHAPCharacteristicType_Active, 2, 0, 5);
    // The position in the vector is the value it names, so two names cover 0 and 1. The value 2 is
    // within the range but has no name and is printed as a bare number, unlike the heating and
    // position states below, which print "unknown".
    u.SetValueNames({"inactive", "active"});
    EXPECT_EQ(u.getValueString(1), "[1 - active]");
    EXPECT_EQ(u.getValueString(2), "2");
    CHeatCoolStateCharacteristic hc("hc", &kHAPCharacteristicType_TargetHeatingCoolingState, 3, 3);
    EXPECT_EQ(hc.getValueString(3), "[3 - Auto]");
    EXPECT_EQ(hc.getValueString(7), "[7 - unknown]");
    CPositionStateCharacteristic ps("ps", 4);
    EXPECT_EQ(ps.getValueString(2), "[2 - Stopped]");
    EXPECT_EQ(ps.getValueString(5), "[5 - unknown]");
    CBoolCharacteristic b("b", &kHAPCharacteristicType_On, 5);
    EXPECT_EQ(b.getValueString(true), "true");
    CStringCharacteristic s("s", &kHAPCharacteristicType_Name, 6);
    EXPECT_EQ(s.getValueString("x"), "'x'");
    // Used as a printf format, this text would make %s read an argument that was not passed and %n
    // write through one.
    EXPECT_EQ(s.getValueString("%s%n"), "'%s%n'") << "never a format";
}

TEST_F(TypedCharacteristics, StringsAreCutAtWholeUtf8Characters) {
    CStringCharacteristic s("s", &kHAPCharacteristicType_Name, 1);
    // 61 bytes leave room for three more below the limit of 64, so one or two appended characters
    // are enough to hit, or just miss, the limit.
    const std::string a(61, 'a');
    struct Case {
        std::string in;
        std::string out;
    };
    // The limit counts bytes, not characters. 61 + 4 = 65 is one byte too many, and the whole
    // emoji goes, leaving 61 bytes rather than 64 with a broken character at the end. 62 + 2 = 64
    // just fits.
    const Case cases[] = {
        {std::string(70, 'x'), std::string(64, 'x')},
        {a + "aa" + "\xC3\xA4", a + "aa"},             // 63 + "ä": the "ä" would straddle byte 64
        {a + "\xF0\x9F\x98\x80", a},                   // 61 + a 4-byte emoji
        {a + "a" + "\xC3\xA4", a + "a" + "\xC3\xA4"},  // exactly 64 bytes
        {"K\xC3\xBC"
         "che",
         "K\xC3\xBC"
         "che"},
    };
    for (const Case& c : cases) EXPECT_EQ(s.validateValue(c.in), c.out) << c.in.size();

    hk::test::TestLookup lookup;
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "c" of "che" would become part of \xBC.
    auto accessory = hk::test::TestAccessory::Build(
        "K\xC3\xBC"
        "che",
        5, {});
    lookup.AddAccessory(accessory.get());
    CNameCharacteristic* name = accessory->GetInformationService()->Name();
    auto* record = reinterpret_cast<const HAPStringCharacteristic*>(name->GetHAPCharacteristic());
    HAPStringCharacteristicReadRequest request{kHAPTransportType_IP, nullptr, record,
                                               accessory->GetService(1)->GetHAPService(),
                                               accessory->GetHAPAccessory()};
    // Filled with '#' so that a missing terminator shows up. "K", the two bytes of "ü" and the
    // terminator need four bytes and there are three, so the read stops after "K" and still
    // reports success.
    char value[3] = {'#', '#', '#'};
    EXPECT_EQ(HandleStringRead(nullptr, &request, value, sizeof value, nullptr), kHAPError_None);
    EXPECT_STREQ(value, "K") << "\"K\" and half an \"ü\" would fit";
}

// Each characteristic is configured first and then prepared, and only then is its record read. The
// getter's result is cast to the C struct of the format, so the struct type must match the
// characteristic class.
TEST_F(TypedCharacteristics, RecordsFollowTheirFormatsRules) {
    CIntCharacteristic tilt("t", &kHAPCharacteristicType_CurrentHorizontalTiltAngle, 87, -90, 0);
    // Read is allowed and write is not, and nothing here asks for events, yet the record
    // advertises them. The step of 1 was not set here either.
    tilt.setHAPReadWriteAllowed(true, false);
    tilt.PrepareHAPCharacteristic();
    auto* i = reinterpret_cast<const HAPIntCharacteristic*>(tilt.GetHAPCharacteristic());
    EXPECT_TRUE(i->properties.supportsEventNotification) << "Int always advertises events";
    EXPECT_FALSE(i->properties.writable);
    EXPECT_EQ(i->constraints.stepValue, 1);

    CDataCharacteristic data("d", &kHAPCharacteristicType_ProductData, 10, 256);
    // Two handlers are passed, but only handleRead is filled in: a data record stays unwritable,
    // with a null handleWrite.
    data.setHAPInfo(HAPHandleAccessoryInformationProductDataRead,
                    HAPHandleAccessoryInformationProductDataRead, "product-data");
    data.PrepareHAPCharacteristic();
    auto* d = reinterpret_cast<const HAPDataCharacteristic*>(data.GetHAPCharacteristic());
    EXPECT_EQ(d->format, kHAPCharacteristicFormat_Data);
    EXPECT_TRUE(d->properties.readable);
    EXPECT_FALSE(d->properties.writable);
    EXPECT_FALSE(d->properties.ip.controlPoint);
    EXPECT_EQ(d->constraints.maxLength, 256u);
    EXPECT_EQ(d->callbacks.handleRead, HAPHandleAccessoryInformationProductDataRead);
    EXPECT_EQ(d->callbacks.handleWrite, nullptr);

    CTLV8Characteristic tlv("p", &kHAPCharacteristicType_PairSetup, 34);
    tlv.setHAPInfo(HAPHandlePairingPairSetupRead, HAPHandlePairingPairSetupWrite, "pairing.pair-setup");
    // Events are asked for on purpose: a TLV8 record ignores the request and is marked as a
    // control point instead.
    tlv.setHAPNotifyEnabled(true);
    tlv.PrepareHAPCharacteristic();
    auto* t = reinterpret_cast<const HAPTLV8Characteristic*>(tlv.GetHAPCharacteristic());
    EXPECT_TRUE(t->properties.readable && t->properties.writable && t->properties.ip.controlPoint);
    EXPECT_FALSE(t->properties.supportsEventNotification);
    EXPECT_EQ(t->callbacks.handleWrite, HAPHandlePairingPairSetupWrite);

    CUInt8Characteristic plain("u", &kHAPCharacteristicType_Active, 1, 0, 1);
    plain.PrepareHAPCharacteristic();
    // Without a list the pointer must be null, not the address of an empty array.
    EXPECT_EQ(reinterpret_cast<const HAPUInt8Characteristic*>(plain.GetHAPCharacteristic())
                  ->constraints.validValues,
              nullptr);
    CUInt8Characteristic listed("u", &kHAPCharacteristicType_Active, 1, 0, 4);
    listed.SetValidValuesVector({0, 1, 3, 4});
    listed.PrepareHAPCharacteristic();
    // The list is an array of pointers to the values, closed by a null pointer. This loop depends
    // on that end mark and would run past the array without it. Since the record only points at
    // the values, they must stay in place for as long as it is used.
    const uint8_t* const* valid =
        reinterpret_cast<const HAPUInt8Characteristic*>(listed.GetHAPCharacteristic())
            ->constraints.validValues;
    std::vector<uint8_t> seen;
    for (; *valid; valid++) seen.push_back(**valid);
    EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1, 3, 4}));

    CStringCharacteristic text("s", &kHAPCharacteristicType_Name, 1, 20);
    text.PrepareHAPCharacteristic();
    auto* s = reinterpret_cast<const HAPStringCharacteristic*>(text.GetHAPCharacteristic());
    // The length given to the constructor replaces the limit of 64 bytes seen in the string test
    // above. Without a call to setHAPReadWriteAllowed(), a string is both readable and writable.
    EXPECT_EQ(s->constraints.maxLength, 20);
    EXPECT_TRUE(s->properties.readable && s->properties.writable);

    // Name: read-only, and it answers even while its service is offline.
    hk::test::TestLookup lookup;
    auto accessory = hk::test::TestAccessory::Build("Light", 5, {});
    lookup.AddAccessory(accessory.get());
    CNameCharacteristic* name = accessory->GetInformationService()->Name();
    auto* n = reinterpret_cast<const HAPStringCharacteristic*>(name->GetHAPCharacteristic());
    EXPECT_TRUE(n->properties.readable);
    EXPECT_FALSE(n->properties.writable);
    EXPECT_EQ(n->callbacks.handleWrite, nullptr);
    // Set before the read, so the callback has to answer with the name although the characteristic
    // is marked offline.
    name->SetDeviceOffline(true);
    HAPStringCharacteristicReadRequest request{kHAPTransportType_IP, nullptr, n,
                                               accessory->GetService(1)->GetHAPService(),
                                               accessory->GetHAPAccessory()};
    // 64 bytes for the longest string plus one for the terminator.
    char value[65] = {};
    EXPECT_EQ(HandleStringRead(nullptr, &request, value, sizeof value, nullptr), kHAPError_None);
    EXPECT_STREQ(value, "Light");
}

}  // namespace
