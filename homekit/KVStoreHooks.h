#pragma once
// The key-value store's application hooks; they forward to CHomeKitApp.
#include <cstddef>

#include "hap/api/HAPPlatformKeyValueStore.h"

namespace zk::homekit {

bool KVStoreGet(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, void* bytes,
                size_t maxBytes, size_t* numBytes, bool* found);
bool KVStoreSet(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key, const void* bytes,
                size_t numBytes);

}  // namespace zk::homekit
