// The service base, the twelve services of the catalogue against their
// table, and the record part of the accessory base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hap/api/HAPBuiltinHandlers.h"
#include "homekit/accessories/QbBridgeAccessory.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/CharacteristicCallbacks.h"
#include "homekit/characteristics/NameCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "support/ModelTestDoubles.h"
#include "support/TestRoot.h"
#include "tests/homekit/CatalogueTable.h"

using namespace zk::homekit;
using hk::test::ExpectedCharacteristic;
using hk::test::ExpectedService;
using hk::test::TestAccessory;

namespace {

// Each test starts from a reset app and an empty log, so a search in the log sees only what the
// test itself caused.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        hk::test::HomeKitAppTestAccess::Reset();
        hk::test::ClearLogFile();
    }
};

// What a record says about permissions, as the table writes them.
template <typename R>
std::string Perms(const R* r) {
    // The letters are added in the fixed order r, w, e, c, so the result compares directly with
    // the table: readable, writable and notifying gives "rwe".
    std::string p;
    if (r->properties.readable) p += 'r';
    if (r->properties.writable) p += 'w';
    if (r->properties.supportsEventNotification) p += 'e';
    if (r->properties.ip.controlPoint) p += 'c';
    return p;
}

// Compares the fields common to all formats first, then the constraints that belong to the format.
// The ASSERT on the record leaves only this function, so the caller goes on with the next
// characteristic.
void ExpectRecord(const CCharacteristicBase* c, const ExpectedCharacteristic& e, const std::string& where) {
    SCOPED_TRACE(where + " iid " + std::to_string(e.iid));
    const HAPCharacteristic* r = c->GetHAPCharacteristic();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->iid, e.iid);
    EXPECT_TRUE(HAPUUIDAreEqual(r->characteristicType, e.type));
    EXPECT_EQ(r->format, e.format);
    EXPECT_STREQ(r->debugDescription, e.debugDescription.c_str());
    std::string perms = Perms(r);
    EXPECT_EQ(perms, e.perms);
    // Goes by the record's own format, not the table's: if the two disagree, the check above has
    // already reported it and the cast below still matches the record that is really there.
    switch (r->format) {
        case kHAPCharacteristicFormat_UInt8: {
            auto* u = reinterpret_cast<const HAPUInt8Characteristic*>(r);
            EXPECT_EQ(u->units, e.unit);
            EXPECT_EQ(u->constraints.minimumValue, e.minimum);
            EXPECT_EQ(u->constraints.maximumValue, e.maximum);
            EXPECT_EQ(u->constraints.stepValue, 1);
            std::vector<uint8_t> valid;
            // The valid values are a list of pointers ended by null. A record without such a list
            // has a null pointer here and leaves the vector empty, as the table has it for an
            // unrestricted range.
            for (auto v = u->constraints.validValues; v && *v; v++) valid.push_back(**v);
            EXPECT_EQ(valid, e.validValues);
            EXPECT_EQ(dynamic_cast<const CUInt8Characteristic*>(c)->GetValueNames(), e.valueNames);
            break;
        }
        case kHAPCharacteristicFormat_Int: {
            auto* i = reinterpret_cast<const HAPIntCharacteristic*>(r);
            EXPECT_EQ(i->units, e.unit);
            EXPECT_EQ(i->constraints.minimumValue, e.minimum);
            EXPECT_EQ(i->constraints.maximumValue, e.maximum);
            break;
        }
        case kHAPCharacteristicFormat_Float: {
            auto* f = reinterpret_cast<const HAPFloatCharacteristic*>(r);
            EXPECT_EQ(f->units, e.unit);
            // Compared with a tolerance because the record holds floats: 0.1 stored as a float is
            // not exactly the 0.1 of a double.
            EXPECT_NEAR(f->constraints.minimumValue, e.minimum, 1e-6);
            EXPECT_NEAR(f->constraints.maximumValue, e.maximum, 1e-6);
            EXPECT_NEAR(f->constraints.stepValue, e.step, 1e-6);
            break;
        }
        case kHAPCharacteristicFormat_String:
            EXPECT_EQ(reinterpret_cast<const HAPStringCharacteristic*>(r)->constraints.maxLength,
                      e.maxLength);
            break;
        case kHAPCharacteristicFormat_Data:
            EXPECT_EQ(reinterpret_cast<const HAPDataCharacteristic*>(r)->constraints.maxLength, e.maxLength);
            break;
        // Formats such as Bool have no constraints, so the common fields above are the whole
        // comparison.
        default: break;
    }
}

TEST_F(Catalogue, EveryServiceMatchesItsTable) {
    for (const ExpectedService& e : hk::test::Catalogue()) {
        SCOPED_TRACE(e.label);
        std::unique_ptr<CServiceBase> service(e.make());
        // The order counts: InitializeService creates the characteristics, and PrepareHapData then
        // enters their records into the service record read below.
        service->InitializeService();
        service->PrepareHapData();
        const HAPService* record = service->GetHAPService();
        EXPECT_EQ(record->iid, e.iid);
        EXPECT_TRUE(HAPUUIDAreEqual(record->serviceType, e.type));
        EXPECT_STREQ(record->debugDescription, e.debugDescription.c_str());
        EXPECT_EQ(record->name, nullptr);
        // An IID of 0 in the table stands for a service without a Name, whose Name() is null.
        EXPECT_EQ(service->Name() ? service->Name()->GetIID() : 0, e.nameIid);
        std::vector<CCharacteristicBase*> list;
        service->GetCharacteristics(list);
        // Must stop the test on a mismatch, as the loop indexes the table's list with the
        // positions of this one.
        ASSERT_EQ(list.size(), e.characteristics.size());
        for (size_t i = 0; i < list.size(); i++) {
            ExpectRecord(list[i], e.characteristics[i], e.label);
            // Compares addresses, not contents: the service record has to point at the very
            // records its characteristics own, in the order they were stored.
            EXPECT_EQ(record->characteristics[i], list[i]->GetHAPCharacteristic());
        }
        // The HAP layer walks this list until it meets null, so the end mark is as much a part of
        // the record as the entries.
        EXPECT_EQ(record->characteristics[list.size()], nullptr);
    }
}

TEST_F(Catalogue, BuiltInServicesUseTheHAPLayersHandlers) {
    CAccessoryInformationService info("Bridge", "SN", "5d1e0b7a3c92f468");
    info.InitializeService();
    std::vector<CCharacteristicBase*> list;
    info.GetCharacteristics(list);
    // One more than the eight of a TestAccessory further down: the ninth, at index 8, is the
    // product data.
    ASSERT_EQ(list.size(), 9u);
    // Casts to a string record without looking at the format, so it may be used only for the
    // string characteristics, here indexes 0, 2, 4 and 7.
    auto read = [](const CCharacteristicBase* c) {
        return reinterpret_cast<const HAPStringCharacteristic*>(c->GetHAPCharacteristic())
            ->callbacks.handleRead;
    };
    EXPECT_EQ(read(list[0]), HandleStringRead) << "the Name serves the accessory's name";
    // Identify is a Bool that is written, not read, so its write handler is the one to compare.
    EXPECT_EQ(reinterpret_cast<const HAPBoolCharacteristic*>(list[1]->GetHAPCharacteristic())
                  ->callbacks.handleWrite,
              HAPHandleAccessoryInformationIdentifyWrite);
    EXPECT_EQ(read(list[2]), HAPHandleAccessoryInformationManufacturerRead);
    EXPECT_EQ(read(list[4]), HAPHandleAccessoryInformationSerialNumberRead);
    EXPECT_EQ(read(list[7]), HAPHandleAccessoryInformationADKVersionRead);
    EXPECT_EQ(
        reinterpret_cast<const HAPDataCharacteristic*>(list[8]->GetHAPCharacteristic())->callbacks.handleRead,
        HAPHandleAccessoryInformationProductDataRead);
    // The model keeps the serial number itself even though reads are answered by the HAP layer's
    // handler.
    EXPECT_EQ(dynamic_cast<CStringCharacteristic*>(list[4])->readValue(), "SN");

    // The flag is set on the service as a whole, and none of its characteristics may take it over.
    info.SetDeviceOffline(true);
    for (CCharacteristicBase* c : list)
        EXPECT_FALSE(c->GetDeviceOffline()) << "information never goes offline";
}

// The records that are alike in every accessory (information's fixed texts
// and identify, the pairing service) are one set for all accessories; the
// Name and the serial number stay each accessory's own. An accessory that
// goes takes only its own with it; the pairing service is shared whole.
TEST_F(Catalogue, FixedInformationAndPairingRecordsAreSharedAndOutliveEveryAccessory) {
    // Collects the record pointers from the service record rather than from the model, so equal
    // entries mean that two accessories point at one and the same record.
    auto records = [](CServiceBase* service) {
        std::vector<const HAPCharacteristic*> out;
        for (const HAPCharacteristic* const* r = service->GetHAPService()->characteristics; *r; ++r)
            out.push_back(*r);
        return out;
    };
    auto first = TestAccessory::Build("First", 5, {});
    auto second = TestAccessory::Build("Second", 6, {});
    const auto info1 = records(first->GetInformationService()),
               info2 = records(second->GetInformationService());
    ASSERT_EQ(info1.size(), 8u);
    ASSERT_EQ(info2.size(), 8u);
    for (size_t i = 0; i < info1.size(); i++) {
        const bool own = i == 0 || i == 4;  // Name, serial number
        // Equal addresses are expected everywhere but at the two own positions, where a shared
        // record would give one accessory the name or serial number of another.
        EXPECT_EQ(info1[i] == info2[i], !own) << i;
    }
    // The serial number characteristic keeps its own value.
    std::vector<CCharacteristicBase*> list2;
    second->GetInformationService()->GetCharacteristics(list2);
    // The serial number is not shared, so its parent is the second accessory's own service.
    EXPECT_EQ(list2[4]->GetParentService(), second->GetInformationService());
    std::vector<CCharacteristicBase*> pairing1, pairing2;
    first->GetPairingService()->GetCharacteristics(pairing1);
    second->GetPairingService()->GetCharacteristics(pairing2);
    ASSERT_EQ(pairing1.size(), 4u);
    // Vectors of pointers: equality means the same objects in the same order, not characteristics
    // that merely look alike.
    EXPECT_EQ(pairing1, pairing2);
    // The pairing service itself is one, listed in each accessory's record.
    EXPECT_EQ(first->GetPairingService(), second->GetPairingService());
    // Index 1, right behind the information service at index 0.
    EXPECT_EQ(second->GetHAPAccessory()->services[1], second->GetPairingService()->GetHAPService());
    // The lookup by record still finds them in each service.
    EXPECT_EQ(second->GetInformationService()->GetCharacteristic(info1[2])->GetHAPCharacteristic(), info1[2]);

    // Set just before the accessory goes, so that an offline flag leaking into the shared pairing
    // characteristics would still be there for the loop at the end.
    first->SetWebsocketOffline(true);
    // Destroys the first accessory while the second still points at the shared records. If the
    // accessory owned them, the pointers used from here on would dangle.
    first.reset();
    auto third = TestAccessory::Build("Third", 7, {});
    const auto info3 = records(third->GetInformationService());
    ASSERT_EQ(info3.size(), 8u);
    // The positions without 0 and 4, the Name and the serial number. The third accessory, built
    // after the first has gone, must get the records the second already uses and not a fresh set.
    for (size_t i : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(info3[i], info2[i]) << i;
    ASSERT_EQ(third->GetPairingService(), second->GetPairingService());
    EXPECT_EQ(records(third->GetPairingService()).size(), 4u);
    EXPECT_EQ(third->GetPairingService()->GetHAPService()->iid, 32u);
    // These pointers were taken before the first accessory was destroyed; that they can still be
    // asked, and are neither retired nor offline, is the point of the loop.
    for (CCharacteristicBase* c : pairing2) {
        EXPECT_FALSE(c->IsRetired()) << c->GetName();
        EXPECT_FALSE(c->GetDeviceOffline()) << c->GetName();
    }
    EXPECT_EQ(reinterpret_cast<const HAPStringCharacteristic*>(info2[2])->callbacks.handleRead,
              HAPHandleAccessoryInformationManufacturerRead);
}

TEST_F(Catalogue, ServiceBaseStoresInOrderAndCarriesTheOfflineFlag) {
    CSwitchService a("Switch", true);
    a.InitializeService();
    a.PrepareHapData();
    CSwitchService b("Other", false);
    b.InitializeService();
    b.PrepareHapData();
    EXPECT_EQ(a.Name()->GetHAPCharacteristic(), a.GetHAPService()->characteristics[0]);
    EXPECT_EQ(a.On()->GetHAPCharacteristic(), a.GetHAPService()->characteristics[1]);
    EXPECT_EQ(a.GetHAPService()->characteristics[2], nullptr);
    EXPECT_EQ(a.GetCharacteristic(a.On()->GetHAPCharacteristic()), a.On());
    // The lookup goes by the address of the record: the On of another switch is the same kind of
    // characteristic and still is not found.
    EXPECT_EQ(a.GetCharacteristic(b.On()->GetHAPCharacteristic()), nullptr);
    // The second constructor argument decides this flag: true for a, false for b.
    EXPECT_TRUE(a.GetHAPService()->properties.primaryService);
    EXPECT_FALSE(b.GetHAPService()->properties.primaryService);

    CPairingService pairing;
    pairing.InitializeService();
    EXPECT_EQ(pairing.Name(), nullptr);
    // With no Name characteristic to ask, GetName answers a fixed text instead of failing on the
    // null pointer.
    EXPECT_EQ(pairing.GetName(), "no-name-provided");

    a.SetDeviceOffline(true);
    EXPECT_TRUE(a.On()->GetDeviceOffline());
    EXPECT_FALSE(a.Name()->GetDeviceOffline()) << "a Name never goes offline";
    // Created only after the service went offline, so SetDeviceOffline never reached it.
    // StoreCharacteristic itself has to pass on the present state and set the parent.
    auto* late = new CBoolCharacteristic("late", &kHAPCharacteristicType_On, 68);
    a.StoreCharacteristic(late);
    EXPECT_TRUE(late->GetDeviceOffline()) << "stored into an offline service";
    EXPECT_EQ(late->GetParentService(), &a);
}

TEST_F(Catalogue, ThermostatListsFollowItsCapabilities) {
    struct Case {
        bool heat, cool;
        std::vector<uint8_t> current, target;
    };
    // Value 1 needs heating and 2 needs cooling, while 3 is offered only as a target and only with
    // both. With neither, 0 remains as the single choice.
    const Case cases[] = {
        {true, false, {0, 1}, {0, 1}},
        {false, true, {0, 2}, {0, 2}},
        {true, true, {0, 1, 2}, {0, 1, 2, 3}},
        {false, false, {0}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.heat) + std::to_string(c.cool));
        CThermostatService t("Room", true, c.heat, c.cool);
        t.InitializeService();
        EXPECT_EQ(t.CurrHCState()->GetValidValues(), c.current);
        EXPECT_EQ(t.TargHCState()->GetValidValues(), c.target);
        // The maximum has to follow the last valid value: cooling alone gives {0, 2} and a maximum
        // of 2, neither capability gives {0} and 0.
        EXPECT_EQ(t.CurrHCState()->GetMaximum(), c.current.back());
        EXPECT_EQ(t.TargHCState()->GetMaximum(), c.target.back());
        // The two thresholds exist only where the thermostat can both heat and cool; in every
        // other case the accessors return null, so callers have to check.
        EXPECT_EQ(t.CoolThreshold() != nullptr, c.heat && c.cool);
        EXPECT_EQ(t.HeatThreshold() != nullptr, c.heat && c.cool);
    }
    // The last argument turns the tilt off, so both tilt accessors are null and the record must
    // hold neither of them.
    CWindowCoveringService covering("Blind", true, false);
    covering.InitializeService();
    covering.PrepareHapData();
    EXPECT_EQ(covering.CurrentHorizontalTiltAngle(), nullptr);
    EXPECT_EQ(covering.TargetHorizontalTiltAngle(), nullptr);
    // Counts up to the closing null, which also shows that leaving out the tilt characteristics
    // makes no gap in the list.
    size_t n = 0;
    while (covering.GetHAPService()->characteristics[n]) n++;
    EXPECT_EQ(n, 5u);
}

// Every accessory kind the bridge builds: unique IIDs, and a valid record.
TEST_F(Catalogue, IidsAreUniqueInEveryAccessoryKind) {
    using F = TestAccessory::ServiceFactory;
    struct Kind {
        const char* label;
        std::vector<F> services;
    };
    // Each kind lists the services added to information and pairing. Ventilation brings two, so
    // its IIDs must also differ between services and not only within one.
    const std::vector<Kind> kinds = {
        {"light", {[] { return new CLightBulbService("Light", true); }}},
        {"switch", {[] { return new CSwitchService("Switch", true); }}},
        {"covering with tilt", {[] { return new CWindowCoveringService("Blind", true, true); }}},
        {"garage", {[] { return new CGarageDoorOpenerService("Gate", true); }}},
        {"ventilation",
         {[] { return new CFanService("Fan", true); },
          [] { return new CHumiditySensorService("Humidity", false); }}},
        {"thermostat", {[] { return new CThermostatService("Room", true, true, true); }}},
        {"window", {[] { return new CWindowService("Window", true); }}},
        {"security", {[] { return new CSecuritySystemService("Alarm", true); }}},
    };
    // Puts the IIDs of services and characteristics into one list, because within an accessory
    // they share a single range of numbers. Both walks end at the null that closes each list.
    auto iids = [](const CAccessoryBase& a) {
        std::vector<uint64_t> all;
        for (const HAPService* const* s = a.GetHAPAccessory()->services; *s; s++) {
            all.push_back((*s)->iid);
            for (const HAPCharacteristic* const* c = (*s)->characteristics; *c; c++) all.push_back((*c)->iid);
        }
        return all;
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.label);
        auto a = TestAccessory::Build(k.label, 2, k.services);
        auto all = iids(*a);
        // A set drops repeats, so the sizes differ as soon as one IID occurs twice: 1, 2, 2 gives
        // a set of 2 against a list of 3.
        EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), all.size());
        EXPECT_TRUE(HAPBridgedAccessoryIsValid(a->GetHAPAccessory()));
    }
    // Built by hand with the same two steps in the same order, InitializeAccessory and then
    // PrepareHapData. The validity check above is for bridged accessories, so the bridge is not
    // put through it.
    CQbBridgeAccessory bridge("Bridge", "SN-BRIDGE");
    bridge.InitializeAccessory();
    bridge.PrepareHapData();
    auto all = iids(bridge);
    EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), all.size());
    EXPECT_NE(std::find(all.begin(), all.end(), 17u), all.end()) << "Signature";
    EXPECT_NE(std::find(all.begin(), all.end(), 10u), all.end()) << "product data";
    EXPECT_EQ(hk::test::ReadLogFile().find("Failed to PrepareHAPAccessory!"), std::string::npos)
        << "only bridged records are checked";
}

TEST_F(Catalogue, AccessoryRecord) {
    auto a =
        TestAccessory::Build(std::string(70, 'n'), 7, {[] { return new CSwitchService("Switch", true); }});
    const HAPAccessory* r = a->GetHAPAccessory();
    EXPECT_EQ(r->aid, 7u);
    EXPECT_EQ(r->category, kHAPAccessoryCategory_BridgedAccessory);
    // The record keeps at most 63 bytes of the 70; GetName below still returns the full name, so
    // only the HAP side sees the cut.
    EXPECT_EQ(std::string(r->name), std::string(63, 'n'));
    EXPECT_EQ(a->GetName(), std::string(70, 'n'));
    EXPECT_STREQ(r->manufacturer, "Zentrik Electronics GmbH");
    EXPECT_STREQ(r->firmwareVersion, "1.0.0");
    EXPECT_STREQ(r->hardwareVersion, "1");
    EXPECT_STREQ(r->model, "Test");
    EXPECT_STREQ(r->serialNumber, "SN-7");
    EXPECT_EQ(r->productData, nullptr);
    EXPECT_EQ(r->callbacks.identify, &CAccessoryBase::IdentifyAccessory);
    // GetService takes an IID: 1 is the information service and 64 the switch. Information,
    // pairing and switch fill entries 0 to 2, which puts the closing null at index 3.
    EXPECT_EQ(r->services[0], a->GetService(1)->GetHAPService());
    EXPECT_EQ(r->services[3], nullptr);
    EXPECT_NE(dynamic_cast<CSwitchService*>(a->GetService(64)), nullptr);
    EXPECT_EQ(a->GetService(48), nullptr);
    EXPECT_TRUE(a->HasServices());
    std::vector<CCharacteristicBase*> list;
    a->GetCharacteristics(list);
    // Eight from information, four from pairing and two from the switch, its Name and On, make 14.
    EXPECT_EQ(list.size(), 8u + 4u + 2u);

    // "ü" straddles byte 63: the record keeps whole characters only.
    const std::string umlaut = "\xC3\xBC";
    // 62 bytes and the two bytes of the umlaut make 64. A cut at 63 would leave a lone 0xC3, which
    // is not valid UTF-8, so the name has to fall back to 62 bytes.
    auto u = TestAccessory::Build(std::string(62, 'a') + umlaut, 8, {});
    EXPECT_EQ(std::string(u->GetHAPAccessory()->name), std::string(62, 'a'));
    EXPECT_TRUE(HAPBridgedAccessoryIsValid(u->GetHAPAccessory()));
    // Information and pairing are present in this accessory too, but they do not count:
    // HasServices asks for services beyond those two.
    EXPECT_FALSE(u->HasServices());
    EXPECT_EQ(hk::test::ReadLogFile().find("Failed to PrepareHAPAccessory!"), std::string::npos);

    // An empty name is the model's text; with no model either the record is
    // invalid, logged and built all the same.
    auto unnamed = TestAccessory::Build("", 9, {});
    EXPECT_STREQ(unnamed->GetHAPAccessory()->name, "Test");
    EXPECT_TRUE(HAPBridgedAccessoryIsValid(unnamed->GetHAPAccessory()));
    EXPECT_EQ(hk::test::ReadLogFile().find("Failed to PrepareHAPAccessory!"), std::string::npos);
    // Constructed directly and taken through both steps by hand, with the empty last argument as
    // its model, so neither name nor model can fill the record's name.
    TestAccessory empty("", 10, {}, "");
    empty.InitializeAccessory();
    empty.PrepareHapData();
    EXPECT_NE(empty.GetHAPAccessory(), nullptr) << "built all the same";
    std::string log = hk::test::ReadLogFile();
    size_t line = log.find(" Failed to PrepareHAPAccessory!");
    // The log is not cleared in this test, but the message was shown to be absent just before, so
    // the one found here comes from the accessory without a name.
    ASSERT_NE(line, std::string::npos);
    // Searches backwards from the message, so the word must stand before it in the log, where the
    // failing accessory is introduced.
    EXPECT_NE(log.rfind(" Accessory ", line), std::string::npos) << log;
}

}  // namespace
