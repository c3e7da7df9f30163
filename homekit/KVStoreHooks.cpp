/*
 * Lets CHomeKitApp answer for single records before the store turns to its files: the result goes
 * back unchanged, and true makes the store skip the file for that record.
 */
#include "homekit/KVStoreHooks.h"

#include "homekit/HomeKitApp.h"

namespace zk::homekit {

bool KVStoreGet(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, void* bytes,
                size_t maxBytes, size_t* numBytes, bool* found) {
    return CHomeKitApp::Instance()->GetAppKVStore(domain, key, bytes, maxBytes, numBytes, found);
}

bool KVStoreSet(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, const void* bytes,
                size_t numBytes) {
    return CHomeKitApp::Instance()->SetAppKVStore(domain, key, bytes, numBytes);
}

}  // namespace zk::homekit
