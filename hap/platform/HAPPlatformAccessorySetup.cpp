/*
 * Reads the provisioned setup records from the key-value store given at creation. The loaders
 * share one exact-size read; those for the setup ID and the setup code also check the text's form,
 * and write to the caller only once both checks have passed.
 */
#include <cstring>

#include "hap/platform/HAPAccessorySetupInternal.h"
#include "hap/platform/HAPLog.h"

namespace {
// Reads a record that must have exactly `size` bytes; one spare byte shows an
// over-long record.
bool LoadExact(HAPPlatformAccessorySetup* setup, HAPPlatformKeyValueStoreKey key, void* out, size_t size) {
    if (!setup || !setup->keyValueStore) return false;
    uint8_t buf[401];
    // The buffer takes records of up to 400 bytes plus the spare one; a larger size is refused
    // before any read.
    if (size + 1 > sizeof buf) return false;
    size_t n = 0;
    bool found = false;
    if (HAPPlatformKeyValueStoreGet(setup->keyValueStore, kHAPKeyValueStoreDomain_Provisioning, key, buf,
                                    size + 1, &n, &found) != kHAPError_None ||
        !found || n != size) {
        // The records can be secrets such as the setup code, so the stack copy is wiped on both
        // ways out.
        std::memset(buf, 0, sizeof buf);
        return false;
    }
    std::memcpy(out, buf, size);
    std::memset(buf, 0, sizeof buf);
    return true;
}
}  // namespace

void HAPPlatformAccessorySetupCreate(HAPPlatformAccessorySetup* accessorySetup,
                                     const HAPPlatformAccessorySetupOptions* options) {
    if (!accessorySetup) return;
    accessorySetup->keyValueStore = options ? options->keyValueStore : nullptr;
}

bool HAPPlatformAccessorySetupLoadSetupInfo(HAPPlatformAccessorySetup* accessorySetup,
                                            HAPSetupInfo* setupInfo) {
    // Only the size is checked here, as this record has no text form to validate.
    return LoadExact(accessorySetup, kHAPKeyValueStoreKey_Provisioning_SetupInfo, setupInfo,
                     sizeof *setupInfo);
}

bool HAPPlatformAccessorySetupLoadSetupID(HAPPlatformAccessorySetup* accessorySetup, HAPSetupID* setupID) {
    // Loaded into a local first, so a malformed record leaves the caller's value untouched.
    HAPSetupID id;
    if (!LoadExact(accessorySetup, kHAPKeyValueStoreKey_Provisioning_SetupID, &id, sizeof id) ||
        !HAPSetupIDIsValid(id.stringValue)) {
        return false;
    }
    *setupID = id;
    return true;
}

bool HAPPlatformAccessorySetupLoadSetupCode(HAPPlatformAccessorySetup* accessorySetup,
                                            HAPSetupCode* setupCode) {
    HAPSetupCode code;
    if (!LoadExact(accessorySetup, kHAPKeyValueStoreKey_Provisioning_SetupCode, &code, sizeof code) ||
        !HAPSetupCodeIsValid(code.stringValue)) {
        return false;
    }
    *setupCode = code;
    return true;
}
