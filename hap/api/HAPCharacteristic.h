/*
 * Defines one record type per value format, each pairing a common prefix with the constraints and
 * typed callbacks of that format. Code holding a HAPCharacteristic pointer reads `format` first
 * and then casts to the record type that belongs to it. The callbacks receive a request that names
 * the session, characteristic, service and accessory concerned. Request types are declared before
 * the records because the callback signatures use them, and the checks at the end hold the shared
 * layout in place.
 */
#pragma once
// Characteristic records. The callers allocate them zeroed, fill them by field
// name and keep them unchanged while the server serves them.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hap/api/HAPBase.h"

// Declared by name only, as this header handles them through pointers and never needs their size
// or members.
struct HAPAccessoryServer;
struct HAPSession;
struct HAPTLVReader;
struct HAPTLVWriter;
struct HAPService;
struct HAPAccessory;

// The tag that tells which record type stands behind a HAPCharacteristic pointer. A zeroed record
// already reads as Data, so a record of another kind must set its format. The values have a gap,
// so a table indexed by them needs room for the unused ones.
enum HAPCharacteristicFormat : uint8_t {
    kHAPCharacteristicFormat_Data = 0,
    kHAPCharacteristicFormat_Bool = 1,
    kHAPCharacteristicFormat_UInt8 = 2,
    // 3 to 5 (UInt16, UInt32, UInt64) are reserved and not used.
    kHAPCharacteristicFormat_Int = 6,
    kHAPCharacteristicFormat_Float = 7,
    kHAPCharacteristicFormat_String = 8,
    kHAPCharacteristicFormat_TLV8 = 9,
};

// Carried by the UInt8, Int and Float records. None is zero, so a zeroed record that leaves the
// field out has no unit.
enum HAPCharacteristicUnits : uint8_t {
    kHAPCharacteristicUnits_None = 0,
    kHAPCharacteristicUnits_Celsius = 1,
    kHAPCharacteristicUnits_ArcDegrees = 2,
    kHAPCharacteristicUnits_Percentage = 3,
};

// Flags are opt-in: in a zeroed record all of them are false, and a characteristic is neither
// readable nor writable until its record says so.
struct HAPCharacteristicProperties {
    bool readable;
    bool writable;
    bool supportsEventNotification;
    bool hidden;
    struct {
        bool controlPoint;
    } ip;
};

// The fields every characteristic record starts with, in this order.
#define HAP_CHARACTERISTIC_PREFIX      \
    HAPCharacteristicFormat format;    \
    uint64_t iid;                      \
    const HAPUUID* characteristicType; \
    const char* debugDescription;      \
    HAPCharacteristicProperties properties

// The common prefix alone: any record pointer may be read through it and
// dispatched on `format`.
struct HAPCharacteristic {
    // Uses the same macro as the full records, so a field added to the prefix appears in all of
    // them at the same place.
    HAP_CHARACTERISTIC_PREFIX;
};

// Makes the read and write request of one format. Both have the same fields but are distinct
// types, so a read handler cannot be stored in a write slot by mistake. Writing `struct` before
// the characteristic's name also declares that type, which lets the requests come before the
// records.
#define HAP_DECLARE_REQUESTS(F)                              \
    struct HAP##F##CharacteristicReadRequest {               \
        HAPTransportType transportType;                      \
        HAPSession* session;                                 \
        const struct HAP##F##Characteristic* characteristic; \
        const HAPService* service;                           \
        const HAPAccessory* accessory;                       \
    };                                                       \
    struct HAP##F##CharacteristicWriteRequest {              \
        HAPTransportType transportType;                      \
        HAPSession* session;                                 \
        const struct HAP##F##Characteristic* characteristic; \
        const HAPService* service;                           \
        const HAPAccessory* accessory;                       \
    }

// Yields HAPDataCharacteristicReadRequest and HAPDataCharacteristicWriteRequest. The macro leaves
// out the last semicolon, so each use supplies it.
HAP_DECLARE_REQUESTS(Data);
HAP_DECLARE_REQUESTS(Bool);
HAP_DECLARE_REQUESTS(UInt8);
HAP_DECLARE_REQUESTS(Int);
HAP_DECLARE_REQUESTS(Float);
HAP_DECLARE_REQUESTS(String);
HAP_DECLARE_REQUESTS(TLV8);
#undef HAP_DECLARE_REQUESTS

// Raw bytes carry no terminator, so both directions pass a length beside the pointer.
struct HAPDataCharacteristic {
    HAP_CHARACTERISTIC_PREFIX;
    struct {
        uint32_t maxLength;
    } constraints;
    struct {
        // The handler may fill up to maxValueBytes and must report the count through
        // numValueBytes; zero is a valid count for an empty value.
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPDataCharacteristicReadRequest* request,
                               void* valueBytes, size_t maxValueBytes, size_t* numValueBytes, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPDataCharacteristicWriteRequest* request,
                                const void* valueBytes, size_t numValueBytes, void* context);
    } callbacks;
};

// Has neither constraints nor units, so the callbacks follow the prefix directly.
struct HAPBoolCharacteristic {
    HAP_CHARACTERISTIC_PREFIX;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPBoolCharacteristicReadRequest* request,
                               bool* value, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPBoolCharacteristicWriteRequest* request,
                                bool value, void* context);
    } callbacks;
};

struct HAPUInt8Characteristic {
    HAP_CHARACTERISTIC_PREFIX;
    HAPCharacteristicUnits units;
    struct {
        uint8_t minimumValue;
        uint8_t maximumValue;
        uint8_t stepValue;
        // Pointers are listed rather than plain numbers so that 0 can itself be a valid value: 0
        // and 1 are given as the addresses of two constants followed by a null pointer. The
        // constants must live as long as the record.
        const uint8_t* const* validValues;  // null-terminated, or null
    } constraints;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPUInt8CharacteristicReadRequest* request,
                               uint8_t* value, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPUInt8CharacteristicWriteRequest* request,
                                uint8_t value, void* context);
    } callbacks;
};

// The signed limits allow ranges below zero, such as -90 to 90 for an angle.
struct HAPIntCharacteristic {
    HAP_CHARACTERISTIC_PREFIX;
    HAPCharacteristicUnits units;
    struct {
        int32_t minimumValue;
        int32_t maximumValue;
        int32_t stepValue;
    } constraints;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPIntCharacteristicReadRequest* request,
                               int32_t* value, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPIntCharacteristicWriteRequest* request,
                                int32_t value, void* context);
    } callbacks;
};

// Limits, step and value are all single-precision floats, so a decimal step such as 0.1 is held
// only approximately.
struct HAPFloatCharacteristic {
    HAP_CHARACTERISTIC_PREFIX;
    HAPCharacteristicUnits units;
    struct {
        float minimumValue;
        float maximumValue;
        float stepValue;
    } constraints;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPFloatCharacteristicReadRequest* request,
                               float* value, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPFloatCharacteristicWriteRequest* request,
                                float value, void* context);
    } callbacks;
};

struct HAPStringCharacteristic {
    HAP_CHARACTERISTIC_PREFIX;
    struct {
        // Sixteen bits wide, against 32 in the data record, so the largest limit that can be
        // stated is 65535.
        uint16_t maxLength;
    } constraints;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPStringCharacteristicReadRequest* request,
                               char* value, size_t maxValueBytes, void* context);
        // No length is passed, so the handler finds the end of the text by its terminator.
        HAPError (*handleWrite)(HAPAccessoryServer* server,
                                const HAPStringCharacteristicWriteRequest* request, const char* value,
                                void* context);
    } callbacks;
};

// The value is a sequence of items rather than one block, so the callbacks work through a writer
// or a reader instead of a buffer and its size.
struct HAPTLV8Characteristic {
    HAP_CHARACTERISTIC_PREFIX;
    struct {
        HAPError (*handleRead)(HAPAccessoryServer* server, const HAPTLV8CharacteristicReadRequest* request,
                               HAPTLVWriter* responseWriter, void* context);
        HAPError (*handleWrite)(HAPAccessoryServer* server, const HAPTLV8CharacteristicWriteRequest* request,
                                HAPTLVReader* requestReader, void* context);
    } callbacks;
};

// Every record is standard-layout and begins with the common prefix.
#define HAP_CHECK_PREFIX(T)                                                                           \
    static_assert(std::is_standard_layout<T>::value, #T " is standard-layout");                       \
    static_assert(offsetof(T, format) == offsetof(HAPCharacteristic, format), #T " format");          \
    static_assert(offsetof(T, iid) == offsetof(HAPCharacteristic, iid), #T " iid");                   \
    static_assert(offsetof(T, characteristicType) == offsetof(HAPCharacteristic, characteristicType), \
                  #T " type");                                                                        \
    static_assert(offsetof(T, debugDescription) == offsetof(HAPCharacteristic, debugDescription),     \
                  #T " desc");                                                                        \
    static_assert(offsetof(T, properties) == offsetof(HAPCharacteristic, properties), #T " properties")
// A field placed before the prefix, or a prefix changed in one record alone, stops the build here
// instead of shifting what generic code reads. A new record type needs its own line. Fields after
// the prefix, such as `units`, are not covered and may be read only through the concrete type.
HAP_CHECK_PREFIX(HAPDataCharacteristic);
HAP_CHECK_PREFIX(HAPBoolCharacteristic);
HAP_CHECK_PREFIX(HAPUInt8Characteristic);
HAP_CHECK_PREFIX(HAPIntCharacteristic);
HAP_CHECK_PREFIX(HAPFloatCharacteristic);
HAP_CHECK_PREFIX(HAPStringCharacteristic);
HAP_CHECK_PREFIX(HAPTLV8Characteristic);
#undef HAP_CHECK_PREFIX
