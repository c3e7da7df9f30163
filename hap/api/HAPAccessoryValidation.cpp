/*
 * Checks a bridged accessory record from the outside in: its own fields first, then each service,
 * then each characteristic of that service. The first broken rule ends the walk with false, and
 * nothing is changed or reported about which rule it was. The write handler lookup is also
 * callable on its own and picks the typed record from the characteristic's format.
 */
#include <cstring>
#include <set>

#include "hap/api/HAPAccessory.h"
#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPTypes.h"

namespace {
// Counted in bytes, not characters: 33 two-byte letters make 66 bytes and are refused.
constexpr size_t kMaxTextBytes = 64;

bool TextOk(const char* text) {
    if (!text) return false;
    size_t n = std::strlen(text);
    return n > 0 && n <= kMaxTextBytes && HAPUTF8IsValid(text, n);
}

// A format outside the enumerators listed here falls through to false.
bool FormatKnown(HAPCharacteristicFormat format) {
    switch (format) {
        case kHAPCharacteristicFormat_Data:
        case kHAPCharacteristicFormat_Bool:
        case kHAPCharacteristicFormat_UInt8:
        case kHAPCharacteristicFormat_Int:
        case kHAPCharacteristicFormat_Float:
        case kHAPCharacteristicFormat_String:
        case kHAPCharacteristicFormat_TLV8: return true;
    }
    return false;
}
// The cast is valid only when Record is the type that belongs to the characteristic's format, so
// callers must choose it by that format.
template <typename Record>
bool HasWrite(const HAPCharacteristic* c) {
    return reinterpret_cast<const Record*>(c)->callbacks.handleWrite != nullptr;
}
}  // namespace

bool HAPCharacteristicHasWriteHandler(const HAPCharacteristic* c) {
    switch (c->format) {
        case kHAPCharacteristicFormat_Data: return HasWrite<HAPDataCharacteristic>(c);
        case kHAPCharacteristicFormat_Bool: return HasWrite<HAPBoolCharacteristic>(c);
        case kHAPCharacteristicFormat_UInt8: return HasWrite<HAPUInt8Characteristic>(c);
        case kHAPCharacteristicFormat_Int: return HasWrite<HAPIntCharacteristic>(c);
        case kHAPCharacteristicFormat_Float: return HasWrite<HAPFloatCharacteristic>(c);
        case kHAPCharacteristicFormat_String: return HasWrite<HAPStringCharacteristic>(c);
        case kHAPCharacteristicFormat_TLV8: return HasWrite<HAPTLV8Characteristic>(c);
    }
    return false;
}

bool HAPBridgedAccessoryIsValid(const HAPAccessory* accessory) {
    if (!accessory || accessory->aid < 2 || accessory->category != kHAPAccessoryCategory_BridgedAccessory)
        return false;
    if (!TextOk(accessory->name) || !TextOk(accessory->manufacturer) || !TextOk(accessory->model) ||
        !TextOk(accessory->serialNumber) || !TextOk(accessory->firmwareVersion)) {
        return false;
    }
    // The hardware version may be null, but when present it must meet the same text rules.
    if (accessory->hardwareVersion && !TextOk(accessory->hardwareVersion)) return false;
    if (!accessory->services) return false;
    bool hasInformation = false;
    // One set for services and characteristics together: a characteristic with IID 1 is refused if
    // a service already has 1.
    std::set<uint64_t> iids;
    for (const HAPService* const* s = accessory->services; *s; s++) {
        const HAPService* service = *s;
        if (!HAPServiceTypeIsKnown(service->serviceType)) return false;
        if (HAPUUIDAreEqual(service->serviceType, &kHAPServiceType_AccessoryInformation))
            hasInformation = true;
        if (service->iid < 1 || !iids.insert(service->iid).second) return false;
        // A null characteristics list is accepted as an empty one.
        if (!service->characteristics) continue;
        for (const HAPCharacteristic* const* c = service->characteristics; *c; c++) {
            const HAPCharacteristic* ch = *c;
            // Checked before the write handler, whose lookup depends on the format.
            if (!FormatKnown(ch->format) || !HAPCharacteristicTypeIsKnown(ch->characteristicType))
                return false;
            if (ch->iid < 1 || !iids.insert(ch->iid).second) return false;
            if (ch->properties.writable && !HAPCharacteristicHasWriteHandler(ch)) return false;
        }
    }
    return hasInformation;
}
