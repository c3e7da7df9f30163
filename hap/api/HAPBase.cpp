/*
 * Provides the layer's version texts and the comparing and printing of UUIDs. Printing relies on
 * the base check: a UUID on the HAP base is shortened, while others are written in full.
 */
#include "hap/api/HAPBase.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr uint8_t kBaseTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x26, 0xBB, 0x76, 0x52, 0x91};

// Two steps, so that the argument is expanded to its number before it is quoted.
#define HK_STR2(x) #x
#define HK_STR(x) HK_STR2(x)
#if defined(__clang__)
const char kCompiler[] = "clang " __clang_version__;
#elif defined(__GNUC__)
const char kCompiler[] = "gcc " HK_STR(__GNUC__) "." HK_STR(__GNUC_MINOR__) "." HK_STR(__GNUC_PATCHLEVEL__);
#else
const char kCompiler[] = "unknown";
#endif
}  // namespace

uint32_t HAPGetCompatibilityVersion() { return 8; }
const char* HAPGetVersion() { return "1.0.0"; }
const char* HAPGetCompilerVersion() { return kCompiler; }
const char* HAPGetBuild() { return "hk-hap-1"; }

// Null equals nothing, not even another null.
bool HAPUUIDAreEqual(const HAPUUID* a, const HAPUUID* b) {
    return a && b && std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

// Bytes 2 and 3 are left unchecked, as they hold the short number.
bool HAPUUIDIsOnHAPBase(const HAPUUID* uuid) {
    return uuid && uuid->bytes[0] == 0 && uuid->bytes[1] == 0 &&
           std::memcmp(uuid->bytes + 4, kBaseTail, sizeof kBaseTail) == 0;
}

void HAPUUIDGetShortFormString(const HAPUUID* uuid, char* out, size_t maxBytes) {
    if (!out || maxBytes == 0) return;
    out[0] = '\0';
    if (!uuid) return;
    const uint8_t* b = uuid->bytes;
    if (HAPUUIDIsOnHAPBase(uuid)) {
        // Leading zeros are dropped: bytes 00 and 3E print as "3E".
        std::snprintf(out, maxBytes, "%X", static_cast<unsigned>(b[2]) << 8 | b[3]);
        return;
    }
    // The full form needs 37 bytes with its NUL; a smaller buffer gets a cut but terminated text.
    std::snprintf(out, maxBytes, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
}

#include "hap/api/HAPAccessoryServer.h"

const HAPAccessoryServerTransport kHAPAccessoryServerTransport_IP = {"IP"};
