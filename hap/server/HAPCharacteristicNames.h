#pragma once
// The names of characteristic formats and units in the accessory database's JSON.
#include "hap/api/HAPCharacteristic.h"

namespace hap {

inline const char* FormatName(HAPCharacteristicFormat f) {
    switch (f) {
        case kHAPCharacteristicFormat_Data: return "data";
        case kHAPCharacteristicFormat_Bool: return "bool";
        case kHAPCharacteristicFormat_UInt8: return "uint8";
        case kHAPCharacteristicFormat_Int: return "int";
        case kHAPCharacteristicFormat_Float: return "float";
        case kHAPCharacteristicFormat_String: return "string";
        case kHAPCharacteristicFormat_TLV8: return "tlv8";
    }
    return "data";
}

// nullptr for a characteristic without a unit.
inline const char* UnitName(HAPCharacteristicUnits u) {
    switch (u) {
        case kHAPCharacteristicUnits_Celsius: return "celsius";
        case kHAPCharacteristicUnits_ArcDegrees: return "arcdegrees";
        case kHAPCharacteristicUnits_Percentage: return "percentage";
        default: return nullptr;
    }
}

}  // namespace hap
