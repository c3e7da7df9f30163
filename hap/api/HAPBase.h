#pragma once
// Basic types of the HAP layer: error codes, version texts, UUIDs.
#include <cstddef>
#include <cstdint>

enum HAPError : int {
    kHAPError_None = 0,
    kHAPError_Unknown = 1,
    kHAPError_InvalidState = 2,
    kHAPError_InvalidData = 3,
    kHAPError_OutOfResources = 4,
    kHAPError_NotAuthorized = 5,
    kHAPError_Busy = 6,
};

// Compatibility level that the application checks at start (must be 8).
uint32_t HAPGetCompatibilityVersion();
const char* HAPGetVersion();
const char* HAPGetCompilerVersion();
const char* HAPGetBuild();

// A UUID in its text order (the first byte is the first two hex digits).
struct HAPUUID {
    uint8_t bytes[16];
};
static_assert(sizeof(HAPUUID) == 16, "HAPUUID is 16 bytes");

// HAP's JSON form of a type: the short code for UUIDs on the HAP base
// ("3E", "25"), the full upper-case text otherwise. `out` takes at least 37 bytes.
void HAPUUIDGetShortFormString(const HAPUUID* uuid, char* out, size_t maxBytes);
bool HAPUUIDAreEqual(const HAPUUID* a, const HAPUUID* b);
bool HAPUUIDIsOnHAPBase(const HAPUUID* uuid);

enum HAPTransportType : uint8_t {
    kHAPTransportType_IP = 1,
};

enum HAPAccessoryCategory : uint8_t {
    kHAPAccessoryCategory_BridgedAccessory = 0,
    kHAPAccessoryCategory_Other = 1,
    kHAPAccessoryCategory_Bridges = 2,
};
