#pragma once
// Internals of the accessory setup, reachable by the server and the tests.
#include <cstdint>
#include <functional>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/api/HAPPlatform.h"

// One random draw (32 bits) into a code: false when the draw is rejected
// (out of the uniform range, or a forbidden code).
bool HAPAccessorySetupCodeFromDraw(uint32_t draw, HAPSetupCode* setupCode);
// Draw source for HAPAccessorySetupGenerateRandomSetupCode (null: the CSPRNG).
void HAPAccessorySetupSetDrawSourceForTests(std::function<uint32_t()> source);

// Loaders the server uses; each answers false when the record is missing or
// not of its exact size and form.
bool HAPPlatformAccessorySetupLoadSetupInfo(HAPPlatformAccessorySetup* accessorySetup,
                                            HAPSetupInfo* setupInfo);
bool HAPPlatformAccessorySetupLoadSetupID(HAPPlatformAccessorySetup* accessorySetup, HAPSetupID* setupID);
bool HAPPlatformAccessorySetupLoadSetupCode(HAPPlatformAccessorySetup* accessorySetup,
                                            HAPSetupCode* setupCode);
