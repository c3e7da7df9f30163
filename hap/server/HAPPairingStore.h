#pragma once
// Pairings and the accessory's identity in the key-value store.
//   0x90/0x00  device ID, 6 bytes
//   0x90/0x01  long-term Ed25519 secret key, 32 bytes
//   0x90/0x02  failed pair-setup attempts: 4 bytes little-endian + the salt they count for + the
//              wall-clock time (ms since 1970, 8 bytes little-endian) before which pair-setup is
//              not taken up again (records of 20 bytes, written before there was a back-off, lack it)
//   0xA0/slot  one pairing: id length (1), id (36, zero-padded), public key (32), permissions (1)
#include <cstdint>
#include <string>
#include <vector>

#include "hap/api/HAPPlatformKeyValueStore.h"

namespace hap {

constexpr size_t kPairingIdentifierMaxBytes = 36;
constexpr size_t kPairingRecordBytes = 1 + kPairingIdentifierMaxBytes + 32 + 1;
constexpr uint8_t kPermissionAdmin = 0x01;

struct Pairing {
    uint8_t slot = 0;
    std::string identifier;
    uint8_t publicKey[32] = {};
    uint8_t permissions = 0;
};

struct Identity {
    uint8_t deviceId[6] = {};
    uint8_t secretKey[32] = {};
    uint8_t publicKey[32] = {};
    std::string deviceIdText;  // "XX:XX:XX:XX:XX:XX"
};

// Loads the identity, creating and storing it on first use. A record of the
// wrong size is logged and replaced by a new identity, and every pairing goes
// with the old one (it could never verify again). False when the identity
// cannot be read or stored.
bool LoadOrCreateIdentity(HAPPlatformKeyValueStore* store, Identity* identity);

bool ListPairings(HAPPlatformKeyValueStore* store, std::vector<Pairing>* pairings);
bool FindPairing(HAPPlatformKeyValueStore* store, const std::string& identifier, Pairing* pairing);
bool FindPairingBySlot(HAPPlatformKeyValueStore* store, uint8_t slot, Pairing* pairing);
enum class AddPairingResult { Added, Full, Failed };
// Stores a new pairing in a free slot (sets pairing->slot).
AddPairingResult AddPairing(HAPPlatformKeyValueStore* store, size_t maxPairings, Pairing* pairing);
bool UpdatePairing(HAPPlatformKeyValueStore* store, const Pairing& pairing);
bool RemovePairing(HAPPlatformKeyValueStore* store, uint8_t slot);
bool HasPairings(HAPPlatformKeyValueStore* store);
// Removes every pairing, the admins last: interrupted, it never leaves
// pairings without an admin behind.
bool RemoveAllPairings(HAPPlatformKeyValueStore* store);
// Completes an interrupted removal of the last admin: pairings without any
// admin are all removed (one line logged). False when that fails.
bool RepairPairingsWithoutAdmin(HAPPlatformKeyValueStore* store);

// Failed pair-setup attempts for the setup with this salt, and the earliest
// wall-clock time (ms since 1970) of the next one.
struct PairSetupAttempts {
    uint32_t failed = 0;
    uint64_t notBeforeMs = 0;
    bool unreadable = false;  // the record is there but cannot be read
};
// None when nothing is recorded (or for another salt); failed is UINT32_MAX
// and unreadable set when the record is there but cannot be read, so that the
// limit holds.
PairSetupAttempts LoadPairSetupAttempts(HAPPlatformKeyValueStore* store, const uint8_t salt[16]);
bool StorePairSetupAttempts(HAPPlatformKeyValueStore* store, const uint8_t salt[16],
                            const PairSetupAttempts& attempts);
// Forgets the failed attempts and the back-off.
bool ResetPairSetupAttempts(HAPPlatformKeyValueStore* store);

}  // namespace hap
