#pragma once
// Thin wrappers over OpenSSL 3 libcrypto for HAP's primitives. Every function
// answers true on success; outputs of a failed call are zeroed.
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

constexpr size_t kHAPSHA512_Bytes = 64;
constexpr size_t kHAPChaCha20Poly1305_KeyBytes = 32;
constexpr size_t kHAPChaCha20Poly1305_NonceBytes = 12;
constexpr size_t kHAPChaCha20Poly1305_TagBytes = 16;
constexpr size_t kHAPX25519_Bytes = 32;
constexpr size_t kHAPEd25519_SecretKeyBytes = 32;
constexpr size_t kHAPEd25519_PublicKeyBytes = 32;
constexpr size_t kHAPEd25519_SignatureBytes = 64;

enum class HAPDigest { SHA256, SHA512 };

size_t HAPDigestBytes(HAPDigest digest);

bool HAPSHA512(const void* data, size_t numBytes, uint8_t out[kHAPSHA512_Bytes]);
// Hash of several pieces in order (null piece with 0 bytes allowed).
struct HAPBytes {
    const void* bytes;
    size_t numBytes;
};
bool HAPSHA512Parts(const HAPBytes* parts, size_t numParts, uint8_t out[kHAPSHA512_Bytes]);

bool HAPHMAC(HAPDigest digest, const void* key, size_t keyBytes, const void* data, size_t numBytes,
             uint8_t* out);
bool HAPHMACSHA512(const void* key, size_t keyBytes, const void* data, size_t numBytes,
                   uint8_t out[kHAPSHA512_Bytes]);

// HKDF (RFC 5869). Extract gives HAPDigestBytes(digest) bytes of PRK.
bool HAPHKDFExtract(HAPDigest digest, const void* salt, size_t saltBytes, const void* ikm, size_t ikmBytes,
                    uint8_t* prk);
bool HAPHKDFExpand(HAPDigest digest, const void* prk, size_t prkBytes, const void* info, size_t infoBytes,
                   uint8_t* out, size_t outBytes);
bool HAPHKDF(HAPDigest digest, const void* ikm, size_t ikmBytes, const void* salt, size_t saltBytes,
             const void* info, size_t infoBytes, uint8_t* out, size_t outBytes);
// HKDF-SHA-512 with text salt and info, as pairing uses it.
bool HAPHKDFSHA512(const void* ikm, size_t ikmBytes, const char* salt, const char* info, uint8_t* out,
                   size_t outBytes);

// ChaCha20-Poly1305 (RFC 8439). Seal writes numBytes of ciphertext and the tag.
bool HAPChaCha20Poly1305Seal(const uint8_t key[kHAPChaCha20Poly1305_KeyBytes],
                             const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                             size_t aadBytes, const void* plaintext, size_t numBytes, uint8_t* ciphertext,
                             uint8_t tag[kHAPChaCha20Poly1305_TagBytes]);
// Open fails on a wrong tag and then leaves the output zeroed.
bool HAPChaCha20Poly1305Open(const uint8_t key[kHAPChaCha20Poly1305_KeyBytes],
                             const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                             size_t aadBytes, const void* ciphertext, size_t numBytes,
                             const uint8_t tag[kHAPChaCha20Poly1305_TagBytes], uint8_t* plaintext);
// One direction of a ChaCha20-Poly1305 stream: the cipher context is set up
// with the key once and every frame only sets its nonce, AAD and tag. Not
// copyable; one thread at a time.
class HAPChaCha20Poly1305Stream {
public:
    HAPChaCha20Poly1305Stream() = default;
    ~HAPChaCha20Poly1305Stream();
    HAPChaCha20Poly1305Stream(const HAPChaCha20Poly1305Stream&) = delete;
    HAPChaCha20Poly1305Stream& operator=(const HAPChaCha20Poly1305Stream&) = delete;

    // Sets the context up for this key; nothing to do when it already is.
    bool SetKey(const uint8_t key[kHAPChaCha20Poly1305_KeyBytes]);
    // As HAPChaCha20Poly1305Seal and HAPChaCha20Poly1305Open with the key set.
    bool Seal(const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad, size_t aadBytes,
              const void* plaintext, size_t numBytes, uint8_t* ciphertext,
              uint8_t tag[kHAPChaCha20Poly1305_TagBytes]);
    bool Open(const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad, size_t aadBytes,
              const void* ciphertext, size_t numBytes, const uint8_t tag[kHAPChaCha20Poly1305_TagBytes],
              uint8_t* plaintext);
    // Frees the context and forgets the key.
    void Clear();

private:
    evp_cipher_ctx_st* ctx = nullptr;
    uint8_t key[kHAPChaCha20Poly1305_KeyBytes] = {};
};

// HAP nonces: 4 zero bytes, then an 8-byte label ("PS-Msg05") ...
void HAPChaCha20Poly1305NonceFromLabel(uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const char* label8);
// ... or a 64-bit little-endian counter.
void HAPChaCha20Poly1305NonceFromCounter(uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], uint64_t counter);

// X25519 (RFC 7748).
bool HAPX25519PublicKey(const uint8_t secretKey[kHAPX25519_Bytes], uint8_t publicKey[kHAPX25519_Bytes]);
bool HAPX25519GenerateKeyPair(uint8_t secretKey[kHAPX25519_Bytes], uint8_t publicKey[kHAPX25519_Bytes]);
// Refuses an all-zero shared secret (a small-order peer key).
bool HAPX25519SharedSecret(const uint8_t secretKey[kHAPX25519_Bytes],
                           const uint8_t peerPublicKey[kHAPX25519_Bytes],
                           uint8_t sharedSecret[kHAPX25519_Bytes]);

// Ed25519 (RFC 8032).
bool HAPEd25519PublicKey(const uint8_t secretKey[kHAPEd25519_SecretKeyBytes],
                         uint8_t publicKey[kHAPEd25519_PublicKeyBytes]);
bool HAPEd25519GenerateKeyPair(uint8_t secretKey[kHAPEd25519_SecretKeyBytes],
                               uint8_t publicKey[kHAPEd25519_PublicKeyBytes]);
bool HAPEd25519Sign(const uint8_t secretKey[kHAPEd25519_SecretKeyBytes], const void* message, size_t numBytes,
                    uint8_t signature[kHAPEd25519_SignatureBytes]);
bool HAPEd25519Verify(const uint8_t publicKey[kHAPEd25519_PublicKeyBytes], const void* message,
                      size_t numBytes, const uint8_t signature[kHAPEd25519_SignatureBytes]);

// Constant-time comparison.
bool HAPConstantTimeEqual(const void* a, const void* b, size_t numBytes);
// Wipes a secret.
void HAPWipe(void* bytes, size_t numBytes);
