#pragma once
// Service and accessory records, and the accessory validity check.
#include <cstdint>

#include "hap/api/HAPCharacteristic.h"

struct HAPService {
    uint64_t iid;
    const HAPUUID* serviceType;
    const char* debugDescription;
    const char* name;  // null here: the Name characteristic carries it
    struct {
        bool primaryService;
        bool hidden;
    } properties;
    const uint16_t* linkedServices;  // null here
    // Null-terminated; each entry points at one of the typed records.
    const HAPCharacteristic* const* characteristics;
};

struct HAPAccessoryIdentifyRequest {
    HAPTransportType transportType;
    HAPSession* session;
    const HAPAccessory* accessory;
};

typedef HAPError (*HAPAccessoryIdentifyCallback)(HAPAccessoryServer* server,
                                                 const HAPAccessoryIdentifyRequest* request, void* context);

struct HAPAccessory {
    uint64_t aid;
    HAPAccessoryCategory category;
    const char* name;
    const char* manufacturer;
    const char* model;
    const char* serialNumber;
    const char* firmwareVersion;
    const char* hardwareVersion;
    const HAPService* const* services;  // null-terminated
    struct {
        HAPAccessoryIdentifyCallback identify;
    } callbacks;
    const char* productData;  // 16 hex digits, bridge only, else null
};

// Our rules for a bridged accessory record (aid >= 2, category 0, texts,
// information service, known types and formats, unique IIDs >= 1, a write
// handler on every writable characteristic).
bool HAPBridgedAccessoryIsValid(const HAPAccessory* accessory);

// Whether the record's write callback is set (dispatched on its format).
bool HAPCharacteristicHasWriteHandler(const HAPCharacteristic* characteristic);
