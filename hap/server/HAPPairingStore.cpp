/*
 * Keeps the accessory's identity, its pairings and the pair-setup attempt count as small binary
 * records in the key-value store. Nothing is cached between calls, so the stored records are the
 * only shared state. Searches by identifier, slot allocation and bulk removal go through
 * ListPairings, whose enumeration calls Collect, which reads and decodes a slot through
 * FindPairingBySlot. LoadOrCreateIdentity ties identity and pairings together: old pairings must
 * be gone before a new identity is stored.
 */
#include "hap/server/HAPPairingStore.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/crypto/HAPCrypto.h"
#include "hap/platform/HAPLog.h"

namespace hap {

namespace {
constexpr HAPPlatformKeyValueStoreKey kFailedAttemptsKey =
    kHAPKeyValueStoreKey_Configuration_PairSetupAttempts;
// The count is at offset 0, the salt at 4 and the back-off time at 20. The 20-byte form ends after
// the salt.
constexpr size_t kPairSetupAttemptsBytes = 4 + 16 + 8;
constexpr size_t kLegacyPairSetupAttemptsBytes = 4 + 16;

// Failed is kept apart from Absent and WrongSize because LoadOrCreateIdentity replaces the
// identity for those two but must not do so when the store merely could not be read.
enum class RecordRead { Ok, Absent, WrongSize, Failed };

// Reads a record that must hold exactly `size` bytes.
RecordRead ReadRecord(HAPPlatformKeyValueStore* store, uint8_t domain, uint8_t key, void* bytes,
                      size_t size) {
    uint8_t buf[128];
    size_t n = 0;
    bool found = false;
    RecordRead result = RecordRead::Failed;
    // Asking for one byte more than expected exposes a record that is too long: with size 6, n of
    // 7 gives WrongSize. The extra byte must fit in buf, so a size of 128 or more is Failed
    // without a read.
    if (size < sizeof buf &&
        HAPPlatformKeyValueStoreGet(store, domain, key, buf, size + 1, &n, &found) == kHAPError_None) {
        result = !found ? RecordRead::Absent : n == size ? RecordRead::Ok : RecordRead::WrongSize;
    }
    if (result == RecordRead::Ok) std::memcpy(bytes, buf, size);
    // The buffer may have held the long-term secret key, so it is wiped whatever the result.
    HAPWipe(buf, sizeof buf);
    return result;
}

bool Read(HAPPlatformKeyValueStore* store, uint8_t domain, uint8_t key, void* bytes, size_t size) {
    return ReadRecord(store, domain, key, bytes, size) == RecordRead::Ok;
}

// Offsets in the 70-byte record are 0 for the length, 1 for the identifier, 37 for the key and 69
// for the permissions. A length outside 1 to 36 is refused before p is touched.
bool Decode(const uint8_t* rec, uint8_t slot, Pairing* p) {
    if (rec[0] == 0 || rec[0] > kPairingIdentifierMaxBytes) return false;
    p->slot = slot;
    p->identifier.assign(reinterpret_cast<const char*>(rec + 1), rec[0]);
    std::memcpy(p->publicKey, rec + 1 + kPairingIdentifierMaxBytes, 32);
    p->permissions = rec[kPairingRecordBytes - 1];
    return true;
}

// Refuses the identifier lengths that Decode would reject, so a stored record can be read back.
// The slot is the store key, so a record already in that slot is replaced.
bool Write(HAPPlatformKeyValueStore* store, const Pairing& p) {
    if (p.identifier.empty() || p.identifier.size() > kPairingIdentifierMaxBytes) return false;
    uint8_t rec[kPairingRecordBytes] = {};
    rec[0] = static_cast<uint8_t>(p.identifier.size());
    std::memcpy(rec + 1, p.identifier.data(), p.identifier.size());
    std::memcpy(rec + 1 + kPairingIdentifierMaxBytes, p.publicKey, 32);
    rec[kPairingRecordBytes - 1] = p.permissions;
    return HAPPlatformKeyValueStoreSet(store, kHAPKeyValueStoreDomain_Pairings, p.slot, rec, sizeof rec) ==
           kHAPError_None;
}

// Enumeration callback; context is the caller's vector and the key is the slot. A record that
// cannot be read or decoded is left out, and the enumeration goes on.
HAPError Collect(void* context, HAPPlatformKeyValueStore* store, HAPPlatformKeyValueStoreDomain,
                 HAPPlatformKeyValueStoreKey key, bool*) {
    Pairing p;
    if (FindPairingBySlot(store, key, &p)) static_cast<std::vector<Pairing>*>(context)->push_back(p);
    return kHAPError_None;
}
}  // namespace

bool LoadOrCreateIdentity(HAPPlatformKeyValueStore* store, Identity* id) {
    const uint8_t d = kHAPKeyValueStoreDomain_Configuration;
    const uint8_t deviceIdKey = kHAPKeyValueStoreKey_Configuration_DeviceID;
    const uint8_t keyKey = kHAPKeyValueStoreKey_Configuration_LTSK;
    RecordRead device = ReadRecord(store, d, deviceIdKey, id->deviceId, 6);
    RecordRead key = ReadRecord(store, d, keyKey, id->secretKey, 32);
    // A read error stops here, before anything is written: the stored records may be intact, and
    // replacing them would cost every pairing.
    if (device == RecordRead::Failed || key == RecordRead::Failed) {
        HAPLogError("The accessory identity cannot be read");
        return false;
    }
    // One bad record is enough to replace both, so the device ID and key are made together.
    if (device != RecordRead::Ok || key != RecordRead::Ok) {
        std::vector<Pairing> pairings;
        if (!ListPairings(store, &pairings)) return false;
        // Both records absent with no pairings is an ordinary first start and logs nothing.
        if (device == RecordRead::WrongSize || key == RecordRead::WrongSize || !pairings.empty()) {
            std::string what = device == RecordRead::WrongSize ? "the device ID record is damaged"
                               : key == RecordRead::WrongSize  ? "the long-term key record is damaged"
                               : device == RecordRead::Absent  ? "the device ID record is missing"
                                                               : "the long-term key record is missing";
            HAPLogError("Accessory identity: " + what + "; a new identity is made and every pairing removed");
        }
        // Pairings first: a crash before the new identity is stored repeats
        // this at the next start instead of keeping pairings that cannot verify.
        if (!pairings.empty() && !RemoveAllPairings(store)) return false;
        HAPPlatformRandomNumberFill(id->deviceId, 6);
        HAPPlatformRandomNumberFill(id->secretKey, 32);
        // If a first start is cut off between these two writes, the next one finds the device ID
        // but no key and makes both again.
        if (HAPPlatformKeyValueStoreSet(store, d, deviceIdKey, id->deviceId, 6) != kHAPError_None ||
            HAPPlatformKeyValueStoreSet(store, d, keyKey, id->secretKey, 32) != kHAPError_None) {
            HAPLogError("The accessory identity cannot be stored");
            return false;
        }
    }
    // The public key is not stored but derived from the secret key on each load.
    if (!HAPEd25519PublicKey(id->secretKey, id->publicKey)) return false;
    // Six pairs of hex digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", id->deviceId[0], id->deviceId[1],
                  id->deviceId[2], id->deviceId[3], id->deviceId[4], id->deviceId[5]);
    id->deviceIdText = text;
    return true;
}

// False covers a missing record, a failed read and a damaged record alike.
bool FindPairingBySlot(HAPPlatformKeyValueStore* store, uint8_t slot, Pairing* pairing) {
    uint8_t rec[kPairingRecordBytes];
    return Read(store, kHAPKeyValueStoreDomain_Pairings, slot, rec, sizeof rec) && Decode(rec, slot, pairing);
}

bool ListPairings(HAPPlatformKeyValueStore* store, std::vector<Pairing>* pairings) {
    pairings->clear();
    return HAPPlatformKeyValueStoreEnumerate(store, kHAPKeyValueStoreDomain_Pairings, Collect, pairings) ==
           kHAPError_None;
}

// False means either no match or a failed listing; pairing is left unchanged in both cases.
bool FindPairing(HAPPlatformKeyValueStore* store, const std::string& identifier, Pairing* pairing) {
    std::vector<Pairing> all;
    if (!ListPairings(store, &all)) return false;
    for (const Pairing& p : all) {
        if (p.identifier == identifier) {
            *pairing = p;
            return true;
        }
    }
    return false;
}

// Takes the lowest free slot: with 0 and 2 in use and maxPairings 16, the new pairing gets 1.
// Identifiers are not compared here, so a caller that must avoid duplicates calls FindPairing
// first.
AddPairingResult AddPairing(HAPPlatformKeyValueStore* store, size_t maxPairings, Pairing* pairing) {
    std::vector<Pairing> all;
    if (!ListPairings(store, &all)) return AddPairingResult::Failed;
    // A slot is stored as one byte, hence the bound of 256 whatever maxPairings says.
    for (size_t slot = 0; slot < maxPairings && slot < 256; slot++) {
        bool used = false;
        for (const Pairing& p : all) used = used || p.slot == slot;
        if (used) continue;
        pairing->slot = static_cast<uint8_t>(slot);
        return Write(store, *pairing) ? AddPairingResult::Added : AddPairingResult::Failed;
    }
    return AddPairingResult::Full;
}

// Writes to pairing.slot, so pass a pairing that came from a lookup; a default one would go to
// slot 0.
bool UpdatePairing(HAPPlatformKeyValueStore* store, const Pairing& pairing) { return Write(store, pairing); }

bool RemovePairing(HAPPlatformKeyValueStore* store, uint8_t slot) {
    return HAPPlatformKeyValueStoreRemove(store, kHAPKeyValueStoreDomain_Pairings, slot) == kHAPError_None;
}

// Also false when the pairings cannot be listed.
bool HasPairings(HAPPlatformKeyValueStore* store) {
    std::vector<Pairing> all;
    return ListPairings(store, &all) && !all.empty();
}

bool RemoveAllPairings(HAPPlatformKeyValueStore* store) {
    std::vector<Pairing> all;
    if (!ListPairings(store, &all)) return false;
    // The first pass removes pairings without the admin bit, the second those with it. A failed
    // removal returns at once, so the admins are still there if the first pass fails, and a later
    // call can start over.
    for (bool admins : {false, true}) {
        for (const Pairing& p : all) {
            if (((p.permissions & kPermissionAdmin) != 0) == admins && !RemovePairing(store, p.slot))
                return false;
        }
    }
    // Records that do not read as a pairing go too.
    return HAPPlatformKeyValueStorePurgeDomain(store, kHAPKeyValueStoreDomain_Pairings) == kHAPError_None;
}

bool RepairPairingsWithoutAdmin(HAPPlatformKeyValueStore* store) {
    std::vector<Pairing> all;
    if (!ListPairings(store, &all)) return false;
    for (const Pairing& p : all) {
        if (p.permissions & kPermissionAdmin) return true;
    }
    // No pairings at all is the normal unpaired state, not an interrupted removal.
    if (all.empty()) return true;
    HAPLogError("Pairings without an admin found (an interrupted removal): every pairing is removed");
    return RemoveAllPairings(store);
}

PairSetupAttempts LoadPairSetupAttempts(HAPPlatformKeyValueStore* store, const uint8_t salt[16]) {
    PairSetupAttempts attempts;
    // The spare byte keeps a record longer than 28 bytes from passing as a valid one.
    uint8_t rec[kPairSetupAttemptsBytes + 1];
    size_t n = 0;
    bool found = false;
    if (HAPPlatformKeyValueStoreGet(store, kHAPKeyValueStoreDomain_Configuration, kFailedAttemptsKey, rec,
                                    sizeof rec, &n, &found) != kHAPError_None ||
        (found && n != kPairSetupAttemptsBytes && n != kLegacyPairSetupAttemptsBytes)) {
        attempts.failed = UINT32_MAX;  // fail closed
        attempts.unreadable = true;
        return attempts;
    }
    // A new setup (another salt) starts counting afresh.
    if (!found || std::memcmp(rec + 4, salt, 16) != 0) return attempts;
    // Little-endian, so the highest byte is shifted in first: 03 01 00 00 gives 259.
    for (int i = 3; i >= 0; i--) attempts.failed = attempts.failed << 8 | rec[i];
    // A 20-byte record leaves notBeforeMs at 0, which means no back-off.
    if (n == kPairSetupAttemptsBytes) {
        for (int i = 7; i >= 0; i--) attempts.notBeforeMs = attempts.notBeforeMs << 8 | rec[20 + i];
    }
    return attempts;
}

// Writes the 28-byte form, so an older 20-byte record is replaced at the next store. There is a
// single record, and storing under another salt overwrites the previous count.
bool StorePairSetupAttempts(HAPPlatformKeyValueStore* store, const uint8_t salt[16],
                            const PairSetupAttempts& attempts) {
    uint8_t rec[kPairSetupAttemptsBytes];
    for (int i = 0; i < 4; i++) rec[i] = static_cast<uint8_t>(attempts.failed >> (8 * i));
    std::memcpy(rec + 4, salt, 16);
    for (int i = 0; i < 8; i++) rec[20 + i] = static_cast<uint8_t>(attempts.notBeforeMs >> (8 * i));
    return HAPPlatformKeyValueStoreSet(store, kHAPKeyValueStoreDomain_Configuration, kFailedAttemptsKey, rec,
                                       sizeof rec) == kHAPError_None;
}

// With the record gone, LoadPairSetupAttempts returns zeros for any salt; this also clears a
// record of the wrong size.
bool ResetPairSetupAttempts(HAPPlatformKeyValueStore* store) {
    return HAPPlatformKeyValueStoreRemove(store, kHAPKeyValueStoreDomain_Configuration, kFailedAttemptsKey) ==
           kHAPError_None;
}

}  // namespace hap
