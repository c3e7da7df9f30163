// Uses only the API's umbrella header, as the accessory model does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hap/api/HAP.h"

namespace {

// The context is the address of the caller's accessory pointer. Storing the request's accessory
// there lets a test see that the callback ran and for which accessory.
HAPError IdentifyCallback(HAPAccessoryServer*, const HAPAccessoryIdentifyRequest* request, void* context) {
    *static_cast<const HAPAccessory**>(context) = request->accessory;
    return kHAPError_None;
}

// A bridged switch with the catalogue's IIDs: information 1-9, pairing 32 and
// 34-37, switch 64 with its name 66 and On 67.
struct Bridged {
    // Everything is zero-initialised, so a member the constructor doesn't set is null, false or 0.
    // The arrays and the accessory point at members of this same object, so a copy would still
    // refer to the original; build a new one instead.
    HAPBoolCharacteristic identify{};
    HAPStringCharacteristic manufacturer{}, model{}, infoName{}, serial{}, firmware{}, hardware{}, adk{};
    HAPTLV8Characteristic pairSetup{}, pairVerify{}, pairings{};
    HAPUInt8Characteristic features{};
    HAPStringCharacteristic switchName{};
    HAPBoolCharacteristic on{};
    // The lists end at a null pointer. This one has room for ten entries and gets eight
    // characteristics; the remaining slots stay null from the initialiser.
    const HAPCharacteristic* infoChars[10] = {};
    const HAPCharacteristic* pairingChars[5] = {};
    const HAPCharacteristic* switchChars[3] = {};
    HAPService info{}, pairing{}, sw{};
    const HAPService* services[4] = {};
    HAPAccessory accessory{};

    // The lists hold pointers to the generic characteristic type, while each format has its own
    // struct. The cast relies on those structs starting with the same members.
    template <typename T>
    static const HAPCharacteristic* C(T* t) {
        return reinterpret_cast<const HAPCharacteristic*>(t);
    }
    // A template because the format structs have no common base. It marks the characteristic
    // readable only; the writable flag stays false even where a write handler is set afterwards,
    // and the tests call those handlers directly.
    template <typename T>
    static void Init(T& c, HAPCharacteristicFormat f, uint64_t iid, const HAPUUID* type) {
        c.format = f;
        c.iid = iid;
        c.characteristicType = type;
        c.debugDescription = "test";
        c.properties.readable = true;
    }

    Bridged() {
        Init(identify, kHAPCharacteristicFormat_Bool, 2, &kHAPCharacteristicType_Identify);
        identify.callbacks.handleWrite = HAPHandleAccessoryInformationIdentifyWrite;
        Init(manufacturer, kHAPCharacteristicFormat_String, 3, &kHAPCharacteristicType_Manufacturer);
        manufacturer.callbacks.handleRead = HAPHandleAccessoryInformationManufacturerRead;
        Init(model, kHAPCharacteristicFormat_String, 4, &kHAPCharacteristicType_Model);
        model.callbacks.handleRead = HAPHandleAccessoryInformationModelRead;
        // No read handler is set here, nor on the switch's two characteristics, although they are
        // readable. The accessory still has to pass as valid, so a missing read handler is not
        // among the things the check refuses.
        Init(infoName, kHAPCharacteristicFormat_String, 5, &kHAPCharacteristicType_Name);
        Init(serial, kHAPCharacteristicFormat_String, 6, &kHAPCharacteristicType_SerialNumber);
        serial.callbacks.handleRead = HAPHandleAccessoryInformationSerialNumberRead;
        Init(firmware, kHAPCharacteristicFormat_String, 7, &kHAPCharacteristicType_FirmwareRevision);
        firmware.callbacks.handleRead = HAPHandleAccessoryInformationFirmwareRevisionRead;
        Init(hardware, kHAPCharacteristicFormat_String, 8, &kHAPCharacteristicType_HardwareRevision);
        hardware.callbacks.handleRead = HAPHandleAccessoryInformationHardwareRevisionRead;
        Init(adk, kHAPCharacteristicFormat_String, 9, &kHAPCharacteristicType_ADKVersion);
        adk.callbacks.handleRead = HAPHandleAccessoryInformationADKVersionRead;
        Init(pairSetup, kHAPCharacteristicFormat_TLV8, 34, &kHAPCharacteristicType_PairSetup);
        pairSetup.callbacks.handleRead = HAPHandlePairingPairSetupRead;
        pairSetup.callbacks.handleWrite = HAPHandlePairingPairSetupWrite;
        Init(pairVerify, kHAPCharacteristicFormat_TLV8, 35, &kHAPCharacteristicType_PairVerify);
        pairVerify.callbacks.handleRead = HAPHandlePairingPairVerifyRead;
        pairVerify.callbacks.handleWrite = HAPHandlePairingPairVerifyWrite;
        Init(features, kHAPCharacteristicFormat_UInt8, 36, &kHAPCharacteristicType_PairingFeatures);
        features.callbacks.handleRead = HAPHandlePairingPairingFeaturesRead;
        Init(pairings, kHAPCharacteristicFormat_TLV8, 37, &kHAPCharacteristicType_PairingPairings);
        pairings.callbacks.handleRead = HAPHandlePairingPairingPairingsRead;
        pairings.callbacks.handleWrite = HAPHandlePairingPairingPairingsWrite;
        Init(switchName, kHAPCharacteristicFormat_String, 66, &kHAPCharacteristicType_Name);
        // The validity cases change this characteristic most, since it has no handlers and sits in
        // a different service from the information ones.
        Init(on, kHAPCharacteristicFormat_Bool, 67, &kHAPCharacteristicType_On);

        const HAPCharacteristic* ic[] = {C(&infoName), C(&identify), C(&manufacturer), C(&model), C(&serial),
                                         C(&firmware), C(&hardware), C(&adk),          nullptr};
        // Copies nine pointers, the terminating null included. A characteristic added above needs
        // an entry here, and the member array must keep room for the null.
        std::memcpy(infoChars, ic, sizeof ic);
        const HAPCharacteristic* pc[] = {C(&pairSetup), C(&pairVerify), C(&features), C(&pairings), nullptr};
        std::memcpy(pairingChars, pc, sizeof pc);
        // The third slot keeps its initial null and ends the list; the same holds for the fourth
        // slot of the services.
        switchChars[0] = C(&switchName);
        switchChars[1] = C(&on);
        info = {
            1,        &kHAPServiceType_AccessoryInformation, "accessory-information", nullptr, {}, nullptr,
            infoChars};
        pairing = {32, &kHAPServiceType_Pairing, "pairing", nullptr, {}, nullptr, pairingChars};
        sw = {64, &kHAPServiceType_Switch, "switch", nullptr, {true, false}, nullptr, switchChars};
        services[0] = &info;
        services[1] = &pairing;
        services[2] = &sw;
        // This is 4294967298, which needs more than 32 bits. Bridged accessories can't use 1, as
        // the validity test shows.
        accessory.aid = 0x100000002ull;
        accessory.category = kHAPAccessoryCategory_BridgedAccessory;
        accessory.name = "Kitchen light";
        accessory.manufacturer = "Zentrik Electronics GmbH";
        accessory.model = "Switch";
        accessory.serialNumber = "0f1e2d3c-0001-0002-0003040506070809";
        accessory.firmwareVersion = "1.0.0";
        accessory.hardwareVersion = "1";
        accessory.services = services;
        accessory.callbacks.identify = IdentifyCallback;
    }
};

// Reads and writes go through the handlers with a null server, so the results can come only from
// the request, the accessory and the context. The accessory is changed between calls to reach the
// truncation, null and missing-callback cases, so the order of the steps matters.
TEST(Api, BridgedAccessoryIsValidAndHandlersAnswerFromIt) {
    Bridged b;
    EXPECT_TRUE(HAPBridgedAccessoryIsValid(&b.accessory));

    // This one request also serves the hardware, ADK and protocol version handlers below, though
    // it names the manufacturer characteristic. What they return follows from the handler called
    // and the accessory, not from that pointer.
    HAPStringCharacteristicReadRequest sr{kHAPTransportType_IP, nullptr, &b.manufacturer, &b.info,
                                          &b.accessory};
    char text[64];
    ASSERT_EQ(b.manufacturer.callbacks.handleRead(nullptr, &sr, text, sizeof text, nullptr), kHAPError_None);
    EXPECT_STREQ(text, "Zentrik Electronics GmbH");
    // Cut at a whole UTF-8 character: "Zentrik" + U+00E9 needs 10 bytes with the terminator.
    b.accessory.manufacturer = "Zentrik\xc3\xa9";
    // Nine bytes leave eight for text. "Zentrik" takes seven, and the eighth would hold only the
    // first half of the two-byte character, so the character is dropped whole and the read still
    // succeeds.
    ASSERT_EQ(HAPHandleAccessoryInformationManufacturerRead(nullptr, &sr, text, 9, nullptr), kHAPError_None);
    EXPECT_STREQ(text, "Zentrik");
    ASSERT_EQ(HAPHandleAccessoryInformationManufacturerRead(nullptr, &sr, text, 10, nullptr), kHAPError_None);
    EXPECT_STREQ(text, "Zentrik\xc3\xa9");
    // A missing hardware version is allowed and reads as an empty string, not as an error.
    b.accessory.hardwareVersion = nullptr;
    ASSERT_EQ(HAPHandleAccessoryInformationHardwareRevisionRead(nullptr, &sr, text, sizeof text, nullptr), 0);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(HAPHandleAccessoryInformationADKVersionRead(nullptr, &sr, text, sizeof text, nullptr), 0);
    // The value is the version and the build joined by a semicolon.
    EXPECT_EQ(std::string(text), std::string(HAPGetVersion()) + ";" + HAPGetBuild());
    ASSERT_EQ(HAPHandleHAPProtocolInformationVersionRead(nullptr, &sr, text, sizeof text, nullptr), 0);
    EXPECT_STREQ(text, "1.1.0");

    HAPBoolCharacteristicWriteRequest wr{kHAPTransportType_IP, nullptr, &b.identify, &b.info, &b.accessory};
    const HAPAccessory* identified = nullptr;
    // The context travels through the handler to IdentifyCallback, which stores the accessory in
    // it.
    EXPECT_EQ(b.identify.callbacks.handleWrite(nullptr, &wr, true, &identified), kHAPError_None);
    EXPECT_EQ(identified, &b.accessory);
    // With no callback to run, the write must report an error and not pretend that the accessory
    // identified itself.
    b.accessory.callbacks.identify = nullptr;
    EXPECT_EQ(b.identify.callbacks.handleWrite(nullptr, &wr, true, &identified), kHAPError_Unknown);

    // Preset to a value other than the expected 0, so that a handler which returns success without
    // writing is noticed.
    uint8_t features = 0xFF;
    HAPUInt8CharacteristicReadRequest ur{kHAPTransportType_IP, nullptr, &b.features, &b.pairing,
                                         &b.accessory};
    EXPECT_EQ(b.features.callbacks.handleRead(nullptr, &ur, &features, nullptr), kHAPError_None);
    EXPECT_EQ(features, 0);

    HAPTLV8CharacteristicReadRequest tr{kHAPTransportType_IP, nullptr, &b.pairSetup, &b.pairing,
                                        &b.accessory};
    HAPTLV8CharacteristicWriteRequest tw{kHAPTransportType_IP, nullptr, &b.pairSetup, &b.pairing,
                                         &b.accessory};
    // Pairing can't be done through these characteristic handlers: reads and writes of all three
    // report an error. The requests name the Pair Setup characteristic in each round, and the
    // reader and writer are null because the handlers are expected to refuse.
    for (const HAPTLV8Characteristic* c : {&b.pairSetup, &b.pairVerify, &b.pairings}) {
        EXPECT_EQ(c->callbacks.handleRead(nullptr, &tr, nullptr, nullptr), kHAPError_Unknown);
        EXPECT_EQ(c->callbacks.handleWrite(nullptr, &tw, nullptr, nullptr), kHAPError_Unknown);
    }
}

TEST(Api, ProductDataAndSignatureReads) {
    HAPAccessory bridge{};
    bridge.productData = "5d1e0b7a3c92f468";
    HAPDataCharacteristicReadRequest r{kHAPTransportType_IP, nullptr, nullptr, nullptr, &bridge};
    // Larger than the product data, so the reported length must come from the data and not from
    // the buffer size.
    uint8_t bytes[16];
    size_t n = 0;
    ASSERT_EQ(HAPHandleAccessoryInformationProductDataRead(nullptr, &r, bytes, sizeof bytes, &n, nullptr), 0);
    ASSERT_EQ(n, 8u);
    const uint8_t expected[] = {0x5d, 0x1e, 0x0b, 0x7a, 0x3c, 0x92, 0xf4, 0x68};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    // Preset so that the 0 expected below has to be written by the handler. An empty signature
    // counts as success.
    n = 99;
    EXPECT_EQ(HAPHandleServiceSignatureRead(nullptr, &r, bytes, sizeof bytes, &n, nullptr), 0);
    EXPECT_EQ(n, 0u);
}

TEST(Api, ValidityRules) {
    // Kept in the test body because the accessory stores only the pointer to its characters, which
    // must stay valid while the check runs.
    const std::string name65(65, 'n');
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can't capture; the long name is passed as an
        // argument instead. The case without an information service also shortens the list,
        // because leaving the switch in it twice would fail for repeated IIDs and hide the rule
        // being tested.
        void (*change)(Bridged&, const std::string&);
    } cases[] = {
        {"aid 1", [](Bridged& b, const std::string&) { b.accessory.aid = 1; }},
        {"category 2",
         [](Bridged& b, const std::string&) { b.accessory.category = kHAPAccessoryCategory_Bridges; }},
        {"empty name", [](Bridged& b, const std::string&) { b.accessory.name = ""; }},
        {"65-byte name", [](Bridged& b, const std::string& n) { b.accessory.name = n.c_str(); }},
        {"invalid UTF-8", [](Bridged& b, const std::string&) { b.accessory.model = "Sw\xc3"; }},
        {"no serial", [](Bridged& b, const std::string&) { b.accessory.serialNumber = nullptr; }},
        {"IID repeated across services", [](Bridged& b, const std::string&) { b.on.iid = 3; }},
        {"IID 0", [](Bridged& b, const std::string&) { b.sw.iid = 0; }},
        {"no information service",
         [](Bridged& b, const std::string&) { b.services[0] = &b.sw, b.services[2] = nullptr; }},
        {"unknown format",
         [](Bridged& b, const std::string&) { b.on.format = static_cast<HAPCharacteristicFormat>(4); }},
        {"unknown type",
         [](Bridged& b, const std::string&) { b.on.characteristicType = &kHAPServiceType_Switch; }},
        {"writable without a write handler",
         [](Bridged& b, const std::string&) { b.on.properties.writable = true; }},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh, valid accessory with one rule broken, so a refusal can be put
        // down to that rule. For example, giving On the IID 3 collides with the manufacturer in
        // another service, which shows that IIDs must be unique over the whole accessory.
        Bridged b;
        c.change(b, name65);
        EXPECT_FALSE(HAPBridgedAccessoryIsValid(&b.accessory)) << c.what;
    }
    // The counterpart to the cases above: an optional field may be null where the serial number
    // may not, and a null accessory is refused without being read.
    Bridged b;
    b.accessory.hardwareVersion = nullptr;
    EXPECT_TRUE(HAPBridgedAccessoryIsValid(&b.accessory));
    EXPECT_FALSE(HAPBridgedAccessoryIsValid(nullptr));
}

TEST(Api, TypesAndVersions) {
    // Room for a full UUID, which takes 36 characters and a terminator.
    char text[40];
    HAPUUIDGetShortFormString(&kHAPServiceType_AccessoryInformation, text, sizeof text);
    EXPECT_STREQ(text, "3E");
    HAPUUIDGetShortFormString(&kHAPCharacteristicType_On, text, sizeof text);
    EXPECT_STREQ(text, "25");
    // Leading zeros are dropped, down to a single digit here.
    HAPUUIDGetShortFormString(&kHAPCharacteristicType_CurrentDoorState, text, sizeof text);
    EXPECT_STREQ(text, "E");
    HAPUUIDGetShortFormString(&kHAPCharacteristicType_ProductData, text, sizeof text);
    EXPECT_STREQ(text, "220");
    // This type is not built on the common HomeKit base UUID, so it has no short form and comes
    // out in full.
    HAPUUIDGetShortFormString(&kHAPCharacteristicType_ADKVersion, text, sizeof text);
    EXPECT_STREQ(text, "34AB8811-AC7F-4340-BAC3-FD6A85F9943B");
    HAPUUIDGetShortFormString(&kHAPServiceType_Fan, text, sizeof text);
    EXPECT_STREQ(text, "B7");
    EXPECT_EQ(HAPGetCompatibilityVersion(), 8u);
    EXPECT_GT(std::strlen(HAPGetCompilerVersion()), 0u);
    // Pins the numeric value, so that inserting or reordering an error code is noticed by code
    // that relies on the numbers.
    EXPECT_EQ(kHAPError_OutOfResources, 4);
}

}  // namespace
