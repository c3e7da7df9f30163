/*
 * Describes in plain data what each service of the bridge has to contain, next to a factory that
 * creates the matching service object. Small builders, one per value format, fill in the fields
 * which that format leaves unused, so a row states just what sets a characteristic apart. Longer
 * lists that depend on a device's abilities come from builders with flags, and the catalogue
 * function joins everything into rows. A test calls a row's factory and compares the result with
 * the rest of the row. Characteristics are listed in storage order, which often differs from IID
 * order, so sorting a list would break the comparison.
 */
#pragma once
// The service catalogue as the bridge must serve it: per service its IID,
// type, Name IID and debug description, and per characteristic (in storage
// order) what its record holds. The unit tests compare the records with it,
// the server tests what /accessories shows.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hap/api/HAPCharacteristic.h"
#include "hap/api/HAPTypes.h"
#include "homekit/services/AccessoryInformationService.h"
#include "homekit/services/FanService.h"
#include "homekit/services/GarageDoorOpenerService.h"
#include "homekit/services/HumiditySensorService.h"
#include "homekit/services/LightBulbService.h"
#include "homekit/services/PairingService.h"
#include "homekit/services/ProtocolInformationService.h"
#include "homekit/services/SecuritySystemService.h"
#include "homekit/services/SwitchService.h"
#include "homekit/services/ThermostatService.h"
#include "homekit/services/WindowCoveringService.h"
#include "homekit/services/WindowService.h"

namespace hk::test {

// An aggregate that the builders below fill by position. A new or moved field means changing each
// of their brace lists; swapping two fields of the same type, such as minimum and maximum, would
// still compile and quietly expect the wrong record.
struct ExpectedCharacteristic {
    uint64_t iid;
    // Points to one of the HAP library's global type constants; the row does not own it.
    const HAPUUID* type;
    HAPCharacteristicFormat format;
    std::string perms;  // r, w, e (events) as they reach the record; c: IP control point
    HAPCharacteristicUnits unit;
    // All three stay 0 for Bool, String, Data and TLV8 rows, where the builders have no range to
    // state.
    double minimum, maximum, step;  // numeric formats
    uint32_t maxLength;             // String and Data
    // Empty when the row expects no explicit list. A list may have gaps inside the range: the
    // security system's current state runs from 0 to 4 but leaves out 2.
    std::vector<uint8_t> validValues;
    // Not paired one to one with validValues: the security system rows carry five names beside
    // four or three valid values.
    std::vector<std::string> valueNames;
    std::string debugDescription;
};

// One row of the catalogue. Several rows may describe the same service built with other
// constructor arguments, so the label, not the IID, tells rows apart.
struct ExpectedService {
    std::string label;
    // Creates a new object on every call and keeps no pointer to it, so the caller has to delete
    // it or hand it to an owner.
    std::function<zk::homekit::CServiceBase*()> make;
    uint64_t iid;
    const HAPUUID* type;
    // Where it is not 0, it equals the IID of the Name entry in the characteristics below, for
    // example 50 for the light bulb; the two must be changed together.
    uint64_t nameIid;  // 0: none
    std::string debugDescription;
    std::vector<ExpectedCharacteristic> characteristics;
};

namespace catalogue {

using U = HAPCharacteristicUnits;
// Short unit names keep the rows readable. Being constexpr at namespace scope, they have internal
// linkage, so several test sources can include this header without clashing definitions.
constexpr U kNone = kHAPCharacteristicUnits_None;
constexpr U kCelsius = kHAPCharacteristicUnits_Celsius;
constexpr U kArc = kHAPCharacteristicUnits_ArcDegrees;
constexpr U kPercent = kHAPCharacteristicUnits_Percentage;

// The length limit defaults to 64, and no row in this table overrides it. The numeric fields are 0
// because a string has no range.
inline ExpectedCharacteristic Str(uint64_t iid, const HAPUUID* t, const char* perms, const char* debug,
                                  uint32_t maxLength = 64) {
    return {iid, t, kHAPCharacteristicFormat_String, perms, kNone, 0, 0, 0, maxLength, {}, {}, debug};
}
// Each named service has this same read-only string and differs just in the IID, so the permission
// and the debug text are fixed here.
inline ExpectedCharacteristic Name(uint64_t iid) {
    return Str(iid, &kHAPCharacteristicType_Name, "r", "name");
}
// Leaves range, step and length at 0; a Bool row is told apart by its type, permissions and debug
// text alone.
inline ExpectedCharacteristic Bool(uint64_t iid, const HAPUUID* t, const char* perms, const char* debug) {
    return {iid, t, kHAPCharacteristicFormat_Bool, perms, kNone, 0, 0, 0, 0, {}, {}, debug};
}
// The step is fixed at 1. The explicit double conversions are needed because brace initialization
// rejects a narrowing conversion from a non-constant int. Without the last two arguments the row
// expects neither a valid-value list nor value names.
inline ExpectedCharacteristic UInt8(uint64_t iid, const HAPUUID* t, const char* perms, const char* debug,
                                    int min, int max, U unit = kNone, std::vector<uint8_t> valid = {},
                                    std::vector<std::string> names = {}) {
    return {iid,   t,    kHAPCharacteristicFormat_UInt8, perms, unit, double(min), double(max), 1, 0, valid,
            names, debug};
}
// Signed counterpart of the UInt8 builder, needed for the tilt angles with their range of -90 to
// 0. The unit has no default, so a caller has to name it.
inline ExpectedCharacteristic Int(uint64_t iid, const HAPUUID* t, const char* perms, const char* debug,
                                  int min, int max, U unit) {
    return {iid, t, kHAPCharacteristicFormat_Int, perms, unit, double(min), double(max), 1, 0, {}, {}, debug};
}
// Takes the step from the caller, since it differs between rows: 0.1 for temperatures, 1 for
// humidity and fan speed.
inline ExpectedCharacteristic Float(uint64_t iid, const HAPUUID* t, const char* perms, const char* debug,
                                    double min, double max, double step, U unit) {
    return {iid, t, kHAPCharacteristicFormat_Float, perms, unit, min, max, step, 0, {}, {}, debug};
}
// Data rows are read-only here, so the permission is fixed, while the length limit must be given:
// 256 bytes for product data but 2097152 for the service signature.
inline ExpectedCharacteristic Data(uint64_t iid, const HAPUUID* t, const char* debug, uint32_t maxLength) {
    return {iid, t, kHAPCharacteristicFormat_Data, "r", kNone, 0, 0, 0, maxLength, {}, {}, debug};
}
// Fixes the permissions to read, write and control point, which all the TLV8 rows of the pairing
// service share. None of them sends events, so there is no e.
inline ExpectedCharacteristic TLV8(uint64_t iid, const HAPUUID* t, const char* debug) {
    return {iid, t, kHAPCharacteristicFormat_TLV8, "rwc", kNone, 0, 0, 0, 0, {}, {}, debug};
}

// Name comes first although its IID 5 is higher than those of the next three entries. The flag
// must match the factory's third argument: a null product data string goes with false, a given one
// with true.
inline std::vector<ExpectedCharacteristic> Information(bool withProductData) {
    std::vector<ExpectedCharacteristic> list{
        Name(5),
        Bool(2, &kHAPCharacteristicType_Identify, "w", "identify"),
        Str(3, &kHAPCharacteristicType_Manufacturer, "r", "manufacturer"),
        Str(4, &kHAPCharacteristicType_Model, "r", "model"),
        Str(6, &kHAPCharacteristicType_SerialNumber, "r", "serial-number"),
        Str(7, &kHAPCharacteristicType_FirmwareRevision, "r", "firmware.revision"),
        Str(8, &kHAPCharacteristicType_HardwareRevision, "r", "hardware.revision"),
        Str(9, &kHAPCharacteristicType_ADKVersion, "r", "adk-version"),
    };
    // Appended last, so the eight entries before it keep their positions in both variants.
    if (withProductData) list.push_back(Data(10, &kHAPCharacteristicType_ProductData, "product-data", 256));
    return list;
}

// Derives the allowed modes from what the device can do. Heat and cool gives current {0, 1, 2} and
// target {0, 1, 2, 3}; cool only gives {0, 2} for both. The maximum is taken from the last
// element, so values must be pushed in ascending order.
inline std::vector<ExpectedCharacteristic> Thermostat(bool heat, bool cool) {
    std::vector<uint8_t> current{0};
    if (heat) current.push_back(1);
    if (cool) current.push_back(2);
    std::vector<uint8_t> target = current;
    // Value 3 is the automatic mode, which makes sense just for a device that can both heat and
    // cool. It is a target and not a current state, so it is added after the copy.
    if (heat && cool) target.push_back(3);
    std::vector<ExpectedCharacteristic> list{
        Name(145),
        UInt8(146, &kHAPCharacteristicType_CurrentHeatingCoolingState, "re", "heating-cooling.current", 0,
              current.back(), kNone, current),
        UInt8(147, &kHAPCharacteristicType_TargetHeatingCoolingState, "rwe", "heating-cooling.target", 0,
              target.back(), kNone, target),
        Float(148, &kHAPCharacteristicType_CurrentTemperature, "re", "temperature.current", 0, 100, 0.1,
              kCelsius),
        Float(149, &kHAPCharacteristicType_TargetTemperature, "rwe", "temperature.target", 10, 38, 0.1,
              kCelsius),
        UInt8(150, &kHAPCharacteristicType_TemperatureDisplayUnits, "rwe", "temperature.units", 0, 1, kNone,
              {}, {"celsius", "fahrenheit"}),
    };
    // The two thresholds bound the automatic mode and therefore appear under the same condition as
    // target value 3. The list then has eight entries instead of six.
    if (heat && cool) {
        // The ranges differ on purpose between the two rows: cooling runs from 10 to 35 and
        // heating from 0 to 25, while the target temperature above spans 10 to 38.
        list.push_back(Float(151, &kHAPCharacteristicType_CoolingThresholdTemperature, "rwe",
                             "temperature.cooling-threshold", 10, 35, 0.1, kCelsius));
        list.push_back(Float(152, &kHAPCharacteristicType_HeatingThresholdTemperature, "rwe",
                             "temperature.heating-threshold", 0, 25, 0.1, kCelsius));
    }
    return list;
}

// The storage order gives the IIDs 82, 85, 84, 83, 86, so position state comes before the current
// and the target position. The flag has to match the third constructor argument in the catalogue
// row.
inline std::vector<ExpectedCharacteristic> WindowCovering(bool withTilt) {
    std::vector<ExpectedCharacteristic> list{
        Name(82),
        UInt8(85, &kHAPCharacteristicType_PositionState, "re", "position.state", 0, 2),
        UInt8(84, &kHAPCharacteristicType_CurrentPosition, "re", "position.current", 0, 100, kPercent),
        UInt8(83, &kHAPCharacteristicType_TargetPosition, "rwe", "position.target", 0, 100, kPercent),
        Bool(86, &kHAPCharacteristicType_HoldPosition, "w", "undefined.bool"),
    };
    // Both angles come and go together at the end of the list, so the first five entries are the
    // same with and without tilt.
    if (withTilt) {
        list.push_back(Int(87, &kHAPCharacteristicType_CurrentHorizontalTiltAngle, "re",
                           "horizontal-tilt.current", -90, 0, kArc));
        list.push_back(Int(88, &kHAPCharacteristicType_TargetHorizontalTiltAngle, "rwe",
                           "horizontal-tilt.target", -90, 0, kArc));
    }
    return list;
}

}  // namespace catalogue

// All twelve services (the thermostat and the covering in each variant the
// tests need), named `name`.
inline std::vector<ExpectedService> Catalogue(const std::string& name = "Kitchen") {
    using namespace catalogue;
    using namespace zk::homekit;
    // The position in this list is the state's number, so NightArm has to stay at index 2 although
    // the rows below exclude value 2; dropping it would shift Disarmed from 3 to 2. The target row
    // reuses all five names even though its maximum is 3.
    const std::vector<std::string> security{"StayArm", "AwayArm", "NightArm", "Disarmed", "AlarmTriggered"};
    // Fifteen rows for the twelve services, because information, window covering and thermostat
    // appear in two variants with equal service IIDs. The factories capture the name by copy, so
    // they stay usable after the caller's string, or the temporary made for the default argument,
    // is gone. Arguments in a factory and the flags of its list builder must agree within a row.
    return {
        {"information", [name] { return new CAccessoryInformationService(name, "SN-1", nullptr); }, 1,
         &kHAPServiceType_AccessoryInformation, 5, "accessory-information", Information(false)},
        {"information with product data",
         [name] { return new CAccessoryInformationService(name, "SN-1", "5d1e0b7a3c92f468"); }, 1,
         &kHAPServiceType_AccessoryInformation, 5, "accessory-information", Information(true)},
        {"protocol information",
         [] { return new CProtocolInformationService(); },
         16,
         &kHAPServiceType_HAPProtocolInformation,
         0,
         "protocol-info",
         {Data(17, &kHAPCharacteristicType_ServiceSignature, "service-signature", 2097152),
          Str(18, &kHAPCharacteristicType_Version, "r", "version")}},
        {"pairing",
         [] { return new CPairingService(); },
         32,
         &kHAPServiceType_Pairing,
         0,
         "pairing",
         {TLV8(34, &kHAPCharacteristicType_PairSetup, "pairing.pair-setup"),
          TLV8(35, &kHAPCharacteristicType_PairVerify, "pairing.pair-verify"),
          UInt8(36, &kHAPCharacteristicType_PairingFeatures, "r", "pairing.features", 0, 255),
          TLV8(37, &kHAPCharacteristicType_PairingPairings, "pairing.pairings")}},
        {"light bulb",
         [name] { return new CLightBulbService(name, true); },
         48,
         &kHAPServiceType_LightBulb,
         50,
         "lightbulb",
         {Name(50), Bool(51, &kHAPCharacteristicType_On, "rwe", "on")}},
        {"switch",
         [name] { return new CSwitchService(name, true); },
         64,
         &kHAPServiceType_Switch,
         66,
         "switch",
         {Name(66), Bool(67, &kHAPCharacteristicType_On, "rwe", "on")}},
        {"window covering with tilt", [name] { return new CWindowCoveringService(name, true, true); }, 80,
         &kHAPServiceType_WindowCovering, 82, "window-covering", WindowCovering(true)},
        {"window covering", [name] { return new CWindowCoveringService(name, true, false); }, 80,
         &kHAPServiceType_WindowCovering, 82, "window-covering", WindowCovering(false)},
        {"humidity sensor",
         [name] { return new CHumiditySensorService(name, false); },
         96,
         &kHAPServiceType_HumiditySensor,
         97,
         "sensor.humidity",
         {Name(97), Float(98, &kHAPCharacteristicType_CurrentRelativeHumidity, "re",
                          "relative-humidity.current", 0, 100, 1, kPercent)}},
        {"garage door opener",
         [name] { return new CGarageDoorOpenerService(name, true); },
         112,
         &kHAPServiceType_GarageDoorOpener,
         114,
         "garage-door-opener",
         {Name(114),
          UInt8(116, &kHAPCharacteristicType_CurrentDoorState, "re", "door-state.current", 0, 4, kNone, {},
                {"Open. The door is fully open", "Closed. The door is fully closed",
                 "Opening. The door is actively opening", "Closing. The door is actively closing",
                 "Stopped. The door is not moving, and its not fully open nor fully closed"}),
          UInt8(115, &kHAPCharacteristicType_TargetDoorState, "rwe", "door-state.target", 0, 1, kNone, {},
                {"Opened.", "Closed."}),
          Bool(117, &kHAPCharacteristicType_ObstructionDetected, "re", "obstruction-detected")}},
        {"fan",
         [name] { return new CFanService(name, true); },
         128,
         &kHAPServiceType_Fan,
         129,
         "fanv2",
         {Name(129),
          UInt8(133, &kHAPCharacteristicType_TargetFanState, "rwe", "fan.state.target", 0, 1, kNone, {},
                {"manual", "auto"}),
          UInt8(132, &kHAPCharacteristicType_CurrentFanState, "re", "fan.state.current", 0, 2, kNone, {},
                {"inactive", "idle", "blowing"}),
          UInt8(130, &kHAPCharacteristicType_Active, "rwe", "active", 0, 1, kNone, {},
                {"inactive", "active"}),
          Float(131, &kHAPCharacteristicType_RotationSpeed, "rwe", "rotation.speed", 0, 100, 1, kPercent)}},
        {"thermostat heat and cool", [name] { return new CThermostatService(name, true, true, true); }, 144,
         &kHAPServiceType_Thermostat, 145, "thermostat", Thermostat(true, true)},
        {"thermostat cool only", [name] { return new CThermostatService(name, true, false, true); }, 144,
         &kHAPServiceType_Thermostat, 145, "thermostat", Thermostat(false, true)},
        {"window",
         [name] { return new CWindowService(name, true); },
         272,
         &kHAPServiceType_Window,
         273,
         "window",
         {Name(273), UInt8(274, &kHAPCharacteristicType_PositionState, "re", "position.state", 0, 2),
          UInt8(275, &kHAPCharacteristicType_CurrentPosition, "re", "position.current", 0, 100, kPercent),
          UInt8(276, &kHAPCharacteristicType_TargetPosition, "rwe", "position.target", 0, 100, kPercent)}},
        {"security system",
         [name] { return new CSecuritySystemService(name, true); },
         288,
         &kHAPServiceType_SecuritySystem,
         289,
         "security-system",
         {Name(289),
          UInt8(290, &kHAPCharacteristicType_SecuritySystemCurrentState, "re",
                "security-system-state.current", 0, 4, kNone, {0, 1, 3, 4}, security),
          UInt8(291, &kHAPCharacteristicType_SecuritySystemTargetState, "rwe", "security-system-state.target",
                0, 3, kNone, {0, 1, 3}, security)}},
    };
}

// "0000002B-0000-1000-8000-0026BB765291": the form hap-controller gives types.
inline std::string FullTypeText(const HAPUUID* type) {
    // Upper case digits matter, since the resulting text can be compared letter by letter with the
    // controller's form.
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; i++) {
        // A hyphen before bytes 4, 6, 8 and 10 splits the 32 digits into groups of 8, 4, 4, 4 and
        // 12, which makes 36 characters in total.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        // The high half of the byte goes first, then the low half: 0x2B becomes 2 and then B. Two
        // digits are written even for a byte below 16, so the groups keep their width.
        s += digits[type->bytes[i] >> 4];
        s += digits[type->bytes[i] & 15];
    }
    return s;
}

}  // namespace hk::test
