/*
 * Defines the item that the TLV reader hands out, with the type codes, error codes and fragment
 * limit used around it.
 */
#pragma once
// One TLV8 item and the pairing constants carried in TLV8.
#include <cstddef>
#include <cstdint>

struct HAPTLV {
    uint8_t type;
    struct {
        // The reader points this into its own buffer without copying, so it lasts only as long as
        // that buffer. An item found empty has numBytes 0 but a non-null pointer.
        const void* bytes;  // null when not found (GetAll)
        size_t numBytes;
    } value;
};

enum HAPPairingTLVType : uint8_t {
    kHAPPairingTLVType_Method = 0x00,
    kHAPPairingTLVType_Identifier = 0x01,
    kHAPPairingTLVType_Salt = 0x02,
    kHAPPairingTLVType_PublicKey = 0x03,
    kHAPPairingTLVType_Proof = 0x04,
    kHAPPairingTLVType_EncryptedData = 0x05,
    kHAPPairingTLVType_State = 0x06,
    kHAPPairingTLVType_Error = 0x07,
    kHAPPairingTLVType_RetryDelay = 0x08,
    kHAPPairingTLVType_Certificate = 0x09,
    kHAPPairingTLVType_Signature = 0x0A,
    kHAPPairingTLVType_Permissions = 0x0B,
    kHAPPairingTLVType_FragmentData = 0x0C,
    kHAPPairingTLVType_FragmentLast = 0x0D,
    // Ends a list in HAPTLVReaderGetAll only when its value is empty.
    kHAPPairingTLVType_Separator = 0xFF,
};

enum HAPPairingTLVError : uint8_t {
    kHAPPairingTLVError_Unknown = 1,
    kHAPPairingTLVError_Authentication = 2,
    kHAPPairingTLVError_Backoff = 3,
    kHAPPairingTLVError_MaxPeers = 4,
    kHAPPairingTLVError_MaxTries = 5,
    kHAPPairingTLVError_Unavailable = 6,
    kHAPPairingTLVError_Busy = 7,
};

// The most that the one-byte length field can hold.
constexpr size_t kHAPTLV_MaxFragmentBytes = 255;
