#pragma once
// The provisioned setup record (salt and verifier) as a store holds it: the
// pair-setup attempt count is kept per salt, so tests that plant a count
// read it first.
#include "hap/api/HAPAccessorySetup.h"
#include "hap/api/HAPPlatformKeyValueStore.h"

namespace hk::test {

inline bool ReadStoredSetupInfo(HAPPlatformKeyValueStore* store, HAPSetupInfo* info) {
    size_t n = 0;
    bool found = false;
    return HAPPlatformKeyValueStoreGet(store, kHAPKeyValueStoreDomain_Provisioning,
                                       kHAPKeyValueStoreKey_Provisioning_SetupInfo, info, sizeof *info, &n,
                                       &found) == kHAPError_None &&
           found && n == sizeof *info;
}

}  // namespace hk::test
