/*
 * Keeps the store that holds the MFi token and tells whether the token has been provisioned,
 * without reading the token itself.
 */
#include <initializer_list>

#include "hap/api/HAPPlatform.h"

void HAPPlatformMFiTokenAuthCreate(HAPPlatformMFiTokenAuth* mfiTokenAuth,
                                   const HAPPlatformMFiTokenAuthOptions* options) {
    if (!mfiTokenAuth) return;
    mfiTokenAuth->keyValueStore = options ? options->keyValueStore : nullptr;
}

// Provisioned when the store holds both the token's UUID and the token.
bool HAPPlatformMFiTokenAuthIsProvisioned(HAPPlatformMFiTokenAuth* mfiTokenAuth) {
    if (!mfiTokenAuth || !mfiTokenAuth->keyValueStore) return false;
    for (HAPPlatformKeyValueStoreKey key :
         {kHAPKeyValueStoreKey_Provisioning_MFiTokenUUID, kHAPKeyValueStoreKey_Provisioning_MFiToken}) {
        // Each key starts as not found. The null buffer of size 0 asks only whether the record
        // exists, and a store error counts as not provisioned.
        bool found = false;
        if (HAPPlatformKeyValueStoreGet(mfiTokenAuth->keyValueStore, kHAPKeyValueStoreDomain_Provisioning,
                                        key, nullptr, 0, nullptr, &found) != kHAPError_None ||
            !found) {
            return false;
        }
    }
    return true;
}
