#pragma once
// The platform key-value store: one file per record in the key-value folder,
// named "DD.KK" (domain and key in upper-case hex), written atomically with
// owner-only modes. Its functions are declared by the HAP layer
// (hap/api/HAPPlatformKeyValueStore.h); this header adds what the
// application and the tests need on top.
#include <string>

#include "hap/api/HAPPlatformKeyValueStore.h"

namespace zk::homekit {

// The record's name, e.g. "AB.0C" for (0xAB, 0x0C).
std::string KVRecordName(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key);

// Whether `name` is a record name: 1-2 hex digits, ".", 1-2 hex digits.
bool KVParseRecordName(const char* name, HAPPlatformKeyValueStoreDomain* domain,
                       HAPPlatformKeyValueStoreKey* key);

}  // namespace zk::homekit
