#pragma once
// The encrypted frames of a verified session: a 2-byte little-endian length
// (at most 1024, also the AAD), the ciphertext and a 16-byte tag; the nonce
// is a 64-bit little-endian counter per direction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hap/crypto/HAPCrypto.h"

namespace hap {

constexpr size_t kSecureFrameMaxPlaintext = 1024;

// The keys and counters are the channel's state; the two cipher streams are
// set up from the keys at the first frame after a key changed (so keys may be
// written straight into the arrays) and never copied with the channel. The
// destructor wipes the keys.
struct SecureChannel {
    uint8_t decryptKey[32] = {};  // controller to accessory
    uint8_t encryptKey[32] = {};  // accessory to controller
    uint64_t decryptCounter = 0;
    uint64_t encryptCounter = 0;
    HAPChaCha20Poly1305Stream decryptStream;
    HAPChaCha20Poly1305Stream encryptStream;

    SecureChannel() = default;
    SecureChannel(const SecureChannel& other);
    SecureChannel& operator=(const SecureChannel& other);
    ~SecureChannel();
};

// Appends the frames of `plaintext` to `out`.
bool SecureFrameEncrypt(SecureChannel* channel, const void* plaintext, size_t numBytes, std::string* out);

enum class SecureFrameResult { Ok, Invalid };
// Decrypts every complete frame at the start of `in` (removing it) and
// appends the plaintext; a partial frame stays for the next call. A length
// over 1024 or a wrong tag is Invalid.
SecureFrameResult SecureFrameDecrypt(SecureChannel* channel, std::string* in, std::string* plaintext);

}  // namespace hap
