#pragma once
// Setup code, setup ID, setup info and the setup payload.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPAccessory.h"

struct HAPSetupCode {
    char stringValue[11];  // "XXX-XX-XXX" + NUL
};
struct HAPSetupID {
    char stringValue[5];  // 4 characters of [0-9A-Z] + NUL
};
struct HAPSetupInfo {
    uint8_t salt[16];
    uint8_t verifier[384];
};
struct HAPSetupPayload {
    char stringValue[21];  // "X-HM://" + 9 + 4 + NUL
};
struct HAPAccessoryProductData {
    uint8_t bytes[8];
};
static_assert(sizeof(HAPSetupCode) == 11, "setup code record");
static_assert(sizeof(HAPSetupID) == 5, "setup ID record");
static_assert(sizeof(HAPSetupInfo) == 400, "setup info record");
static_assert(sizeof(HAPSetupPayload) == 21, "setup payload");
static_assert(sizeof(HAPAccessoryProductData) == 8, "product data");

void HAPPlatformRandomNumberFill(void* bytes, size_t numBytes);

void HAPAccessorySetupGenerateRandomSetupCode(HAPSetupCode* setupCode);

// SRP-6a verifier (RFC 5054 3072-bit group, g = 5, SHA-512), 384 bytes big-endian.
void HAP_srp_verifier(uint8_t verifier[384], const uint8_t salt[16], const uint8_t* user, size_t userLength,
                      const uint8_t* password, size_t passwordLength);

void HAPAccessoryGetProductData(const HAPAccessory* accessory, HAPAccessoryProductData* productData);

// "X-HM://" + 9 base-36 characters + the setup ID; the empty text on bad input.
void HAPAccessorySetupGetSetupPayload(HAPSetupPayload* setupPayload, const HAPSetupCode* setupCode,
                                      const HAPSetupID* setupID, const void* unused,
                                      const HAPAccessoryProductData* productData, uint8_t flags,
                                      HAPAccessoryCategory category);

// Form checks shared by the payload builder, the setup loader and the application.
bool HAPSetupCodeIsValid(const char* text);  // ddd-dd-ddd
bool HAPSetupIDIsValid(const char* text);    // exactly 4 of [0-9A-Z]
