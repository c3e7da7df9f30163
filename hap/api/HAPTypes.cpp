/*
 * Defines the UUID constants of the service and characteristic types and answers whether a given
 * UUID is among them. Most constants are built by Base from a short code; the ADK version type is
 * spelled out because it lies outside that base. Two tables of pointers to these constants feed
 * the lookup, one for services and one for characteristics. Adding a type therefore takes three
 * steps: define the constant, list it in its table and raise the asserted count.
 */
#include "hap/api/HAPTypes.h"

#include <cstring>

namespace {
// 0000XXXX-0000-1000-8000-0026BB765291 in text order.
constexpr HAPUUID Base(uint16_t code) {
    // The code fills the third and fourth bytes, high byte first, to keep the text order.
    // Base(0x220) gives 0x02 and 0x20, which reads 00000220-0000-1000-8000-0026BB765291; a code
    // below 0x100 such as 0x3E leaves the third byte zero.
    return HAPUUID{{0x00, 0x00, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF), 0x00,
                    0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x26, 0xBB, 0x76, 0x52, 0x91}};
}
}  // namespace

// Base is constexpr and its arguments are constants, so these values are in place before any
// dynamic initialisation runs. Static objects in other source files can use them whatever the
// order of start-up.
const HAPUUID kHAPServiceType_AccessoryInformation = Base(0x3E);
const HAPUUID kHAPServiceType_HAPProtocolInformation = Base(0xA2);
const HAPUUID kHAPServiceType_Pairing = Base(0x55);
const HAPUUID kHAPServiceType_LightBulb = Base(0x43);
const HAPUUID kHAPServiceType_Switch = Base(0x49);
const HAPUUID kHAPServiceType_WindowCovering = Base(0x8C);
const HAPUUID kHAPServiceType_HumiditySensor = Base(0x82);
const HAPUUID kHAPServiceType_GarageDoorOpener = Base(0x41);
const HAPUUID kHAPServiceType_Fan = Base(0xB7);
const HAPUUID kHAPServiceType_Thermostat = Base(0x4A);
const HAPUUID kHAPServiceType_Window = Base(0x8B);
const HAPUUID kHAPServiceType_SecuritySystem = Base(0x7E);

// A const at namespace scope is private to its source file unless an earlier declaration makes it
// extern, so a constant added here also needs an extern declaration in a header before other files
// can link to it.
const HAPUUID kHAPCharacteristicType_Name = Base(0x23);
const HAPUUID kHAPCharacteristicType_On = Base(0x25);
const HAPUUID kHAPCharacteristicType_Identify = Base(0x14);
const HAPUUID kHAPCharacteristicType_Manufacturer = Base(0x20);
const HAPUUID kHAPCharacteristicType_Model = Base(0x21);
const HAPUUID kHAPCharacteristicType_SerialNumber = Base(0x30);
const HAPUUID kHAPCharacteristicType_FirmwareRevision = Base(0x52);
const HAPUUID kHAPCharacteristicType_HardwareRevision = Base(0x53);
// 34AB8811-AC7F-4340-BAC3-FD6A85F9943B: not on the HAP base.
const HAPUUID kHAPCharacteristicType_ADKVersion = {
    {0x34, 0xAB, 0x88, 0x11, 0xAC, 0x7F, 0x43, 0x40, 0xBA, 0xC3, 0xFD, 0x6A, 0x85, 0xF9, 0x94, 0x3B}};
// The one code here above 0xFF, and so the one that needs the high byte of Base's 16-bit
// parameter.
const HAPUUID kHAPCharacteristicType_ProductData = Base(0x220);
const HAPUUID kHAPCharacteristicType_ServiceSignature = Base(0xA5);
const HAPUUID kHAPCharacteristicType_Version = Base(0x37);
const HAPUUID kHAPCharacteristicType_PairSetup = Base(0x4C);
const HAPUUID kHAPCharacteristicType_PairVerify = Base(0x4E);
const HAPUUID kHAPCharacteristicType_PairingFeatures = Base(0x4F);
const HAPUUID kHAPCharacteristicType_PairingPairings = Base(0x50);
const HAPUUID kHAPCharacteristicType_PositionState = Base(0x72);
const HAPUUID kHAPCharacteristicType_CurrentPosition = Base(0x6D);
const HAPUUID kHAPCharacteristicType_TargetPosition = Base(0x7C);
const HAPUUID kHAPCharacteristicType_HoldPosition = Base(0x6F);
const HAPUUID kHAPCharacteristicType_CurrentHorizontalTiltAngle = Base(0x6C);
const HAPUUID kHAPCharacteristicType_TargetHorizontalTiltAngle = Base(0x7B);
const HAPUUID kHAPCharacteristicType_CurrentRelativeHumidity = Base(0x10);
const HAPUUID kHAPCharacteristicType_CurrentDoorState = Base(0x0E);
const HAPUUID kHAPCharacteristicType_TargetDoorState = Base(0x32);
const HAPUUID kHAPCharacteristicType_ObstructionDetected = Base(0x24);
const HAPUUID kHAPCharacteristicType_Active = Base(0xB0);
const HAPUUID kHAPCharacteristicType_RotationSpeed = Base(0x29);
const HAPUUID kHAPCharacteristicType_CurrentFanState = Base(0xAF);
const HAPUUID kHAPCharacteristicType_TargetFanState = Base(0xBF);
const HAPUUID kHAPCharacteristicType_CurrentHeatingCoolingState = Base(0x0F);
const HAPUUID kHAPCharacteristicType_TargetHeatingCoolingState = Base(0x33);
const HAPUUID kHAPCharacteristicType_CurrentTemperature = Base(0x11);
const HAPUUID kHAPCharacteristicType_TargetTemperature = Base(0x35);
const HAPUUID kHAPCharacteristicType_TemperatureDisplayUnits = Base(0x36);
const HAPUUID kHAPCharacteristicType_CoolingThresholdTemperature = Base(0x0D);
const HAPUUID kHAPCharacteristicType_HeatingThresholdTemperature = Base(0x12);
const HAPUUID kHAPCharacteristicType_SecuritySystemCurrentState = Base(0x66);
const HAPUUID kHAPCharacteristicType_SecuritySystemTargetState = Base(0x67);

namespace {
// Holds addresses, not copies, so each UUID is written down once. A service type defined above
// counts as known only when it is listed here.
const HAPUUID* const kServiceTypes[] = {
    &kHAPServiceType_AccessoryInformation,
    &kHAPServiceType_HAPProtocolInformation,
    &kHAPServiceType_Pairing,
    &kHAPServiceType_LightBulb,
    &kHAPServiceType_Switch,
    &kHAPServiceType_WindowCovering,
    &kHAPServiceType_HumiditySensor,
    &kHAPServiceType_GarageDoorOpener,
    &kHAPServiceType_Fan,
    &kHAPServiceType_Thermostat,
    &kHAPServiceType_Window,
    &kHAPServiceType_SecuritySystem,
};
// Kept apart from the service table so that a service's UUID is not accepted as a characteristic,
// or the reverse. The order does not affect the answer, as the whole table is searched.
const HAPUUID* const kCharacteristicTypes[] = {
    &kHAPCharacteristicType_Name,
    &kHAPCharacteristicType_On,
    &kHAPCharacteristicType_Identify,
    &kHAPCharacteristicType_Manufacturer,
    &kHAPCharacteristicType_Model,
    &kHAPCharacteristicType_SerialNumber,
    &kHAPCharacteristicType_FirmwareRevision,
    &kHAPCharacteristicType_HardwareRevision,
    &kHAPCharacteristicType_ADKVersion,
    &kHAPCharacteristicType_ProductData,
    &kHAPCharacteristicType_ServiceSignature,
    &kHAPCharacteristicType_Version,
    &kHAPCharacteristicType_PairSetup,
    &kHAPCharacteristicType_PairVerify,
    &kHAPCharacteristicType_PairingFeatures,
    &kHAPCharacteristicType_PairingPairings,
    &kHAPCharacteristicType_PositionState,
    &kHAPCharacteristicType_CurrentPosition,
    &kHAPCharacteristicType_TargetPosition,
    &kHAPCharacteristicType_HoldPosition,
    &kHAPCharacteristicType_CurrentHorizontalTiltAngle,
    &kHAPCharacteristicType_TargetHorizontalTiltAngle,
    &kHAPCharacteristicType_CurrentRelativeHumidity,
    &kHAPCharacteristicType_CurrentDoorState,
    &kHAPCharacteristicType_TargetDoorState,
    &kHAPCharacteristicType_ObstructionDetected,
    &kHAPCharacteristicType_Active,
    &kHAPCharacteristicType_RotationSpeed,
    &kHAPCharacteristicType_CurrentFanState,
    &kHAPCharacteristicType_TargetFanState,
    &kHAPCharacteristicType_CurrentHeatingCoolingState,
    &kHAPCharacteristicType_TargetHeatingCoolingState,
    &kHAPCharacteristicType_CurrentTemperature,
    &kHAPCharacteristicType_TargetTemperature,
    &kHAPCharacteristicType_TemperatureDisplayUnits,
    &kHAPCharacteristicType_CoolingThresholdTemperature,
    &kHAPCharacteristicType_HeatingThresholdTemperature,
    &kHAPCharacteristicType_SecuritySystemCurrentState,
    &kHAPCharacteristicType_SecuritySystemTargetState,
};
// The array size divided by the size of one pointer is the number of entries. An entry added or
// dropped without changing the count stops the build; a constant defined above but not listed is
// not noticed.
static_assert(sizeof kServiceTypes / sizeof kServiceTypes[0] == 12, "twelve service types");
static_assert(sizeof kCharacteristicTypes / sizeof kCharacteristicTypes[0] == 39, "39 characteristic types");

// Taking the array by reference keeps its length in the type, so N is deduced as 12 or 39 and no
// separate count can go out of step.
template <size_t N>
bool Contains(const HAPUUID* const (&table)[N], const HAPUUID* type) {
    // A null type is simply unknown; testing it here means the comparison below receives two real
    // pointers.
    if (!type) return false;
    // A linear scan that stops at the first match; an unknown type costs one comparison per entry,
    // at most 39.
    for (const HAPUUID* t : table) {
        // Compares the UUIDs rather than their addresses, so a caller may pass its own copy of a
        // type and still find it.
        if (HAPUUIDAreEqual(t, type)) return true;
    }
    return false;
}
}  // namespace

// For kHAPServiceType_Switch this is true, while the characteristic lookup below gives false for
// the same UUID, as the two tables share no entry.
bool HAPServiceTypeIsKnown(const HAPUUID* type) { return Contains(kServiceTypes, type); }
// The ADK version type is found here like the others, since the search compares whole UUIDs and
// does not depend on the HAP base.
bool HAPCharacteristicTypeIsKnown(const HAPUUID* type) { return Contains(kCharacteristicTypes, type); }
