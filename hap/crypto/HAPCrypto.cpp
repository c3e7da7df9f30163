/*
 * Hashes, authenticates, derives keys, encrypts, signs and agrees on secrets by handing the work
 * to OpenSSL's EVP interface and folding its return codes into one bool. The typical shape is to
 * set up an OpenSSL object, chain the calls with && so that the first failure stops the rest, and
 * wipe the output if the chain broke. Both HKDF steps share one helper, and the one-shot cipher
 * calls build a temporary stream object, whose key must be set before it can seal or open. Only
 * that stream object and the cipher fetched once carry anything over from call to call.
 */
#include "hap/crypto/HAPCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "hap/api/HAPAccessorySetup.h"

namespace {
// Must stay in step with HAPDigestBytes: both treat every value other than SHA256 as SHA512, and
// the MAC code compares the length OpenSSL reports with that size.
const char* DigestName(HAPDigest digest) { return digest == HAPDigest::SHA256 ? "SHA256" : "SHA512"; }

// Scope guard for a digest context. The allocation may fail, so users test p before the first EVP
// call; freeing null is harmless.
struct MdCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};
// Starts out null and takes ownership of whatever key is assigned to p. A failed import leaves
// null there, which the users check for.
struct PKey {
    EVP_PKEY* p = nullptr;
    ~PKey() { EVP_PKEY_free(p); }
};
struct PKeyCtx {
    EVP_PKEY_CTX* p = nullptr;
    ~PKeyCtx() { EVP_PKEY_CTX_free(p); }
};

// Fetched once: fetching it again for every frame costs as much as sealing
// the frame. Its nonce length is the 12 bytes HAP uses.
const EVP_CIPHER* ChaCha20Poly1305() {
    // The static local is initialised once even when several threads arrive together. It is kept
    // for the life of the process, so callers must not free it, and a failed fetch stays null,
    // which SetKey tests.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

// Accepts a null key so that callers can pass on the result of an import unchecked. The length
// goes in as the capacity of out and comes back as the bytes written, and anything but exactly n
// counts as failure.
bool RawPublic(EVP_PKEY* key, uint8_t* out, size_t n) {
    size_t len = n;
    return key && EVP_PKEY_get_raw_public_key(key, out, &len) == 1 && len == n;
}

// Runs one HKDF step. Extract passes the input keying material as key together with a salt; expand
// passes the PRK as key together with info.
bool Kdf(HAPDigest digest, int mode, const void* key, size_t keyBytes, const void* salt, size_t saltBytes,
         const void* info, size_t infoBytes, uint8_t* out, size_t outBytes) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped before the
    // context is used, and also when creating the context failed.
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    // Room for the fullest case: digest, mode, key, salt, info and the end marker make six.
    // Another parameter needs a larger array.
    OSSL_PARAM params[6];
    size_t n = 0;
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(DigestName(digest)), 0);
    // The entries store pointers, not values, so mode and the caller's buffers have to stay alive
    // until the derive call below returns.
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    static uint8_t empty = 0;
    // An empty key still gets a non-null pointer, so that it is passed as a key of zero length
    // rather than as no key.
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                    keyBytes ? const_cast<void*>(key) : &empty, keyBytes);
    // Leaving out an empty salt is equivalent to passing one: HKDF then uses a block of zero bytes
    // as long as the digest. Empty info likewise means no info.
    if (saltBytes)
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(salt), saltBytes);
    if (infoBytes)
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<void*>(info), infoBytes);
    params[n] = OSSL_PARAM_construct_end();
    bool ok = EVP_KDF_derive(ctx, out, outBytes, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(out, outBytes);
    return ok;
}
}  // namespace

size_t HAPDigestBytes(HAPDigest digest) { return digest == HAPDigest::SHA256 ? 32 : 64; }

bool HAPSHA512Parts(const HAPBytes* parts, size_t numParts, uint8_t out[kHAPSHA512_Bytes]) {
    MdCtx ctx;
    bool ok = ctx.p && EVP_DigestInit_ex(ctx.p, EVP_sha512(), nullptr) == 1;
    // Feeds the pieces one after another with no separator or length between them, so "ab" then
    // "c" gives the same digest as "a" then "bc". Callers that need the boundary to count must add
    // their own separator. With no pieces at all, the result is the hash of empty input.
    for (size_t i = 0; ok && i < numParts; i++) {
        if (parts[i].numBytes) ok = EVP_DigestUpdate(ctx.p, parts[i].bytes, parts[i].numBytes) == 1;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.p, out, &len) == 1 && len == kHAPSHA512_Bytes;
    if (!ok) OPENSSL_cleanse(out, kHAPSHA512_Bytes);
    return ok;
}

bool HAPSHA512(const void* data, size_t numBytes, uint8_t out[kHAPSHA512_Bytes]) {
    HAPBytes part{data, numBytes};
    return HAPSHA512Parts(&part, 1, out);
}

// The caller's buffer must hold HAPDigestBytes(digest) bytes: 32 for SHA256, 64 for SHA512.
bool HAPHMAC(HAPDigest digest, const void* key, size_t keyBytes, const void* data, size_t numBytes,
             uint8_t* out) {
    const size_t outBytes = HAPDigestBytes(digest);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return false;
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(digest)), 0),
        OSSL_PARAM_construct_end()};
    // EVP_MAC_init reads a null key as "no key given", so an empty key is passed as a valid
    // pointer with length 0.
    static const uint8_t empty = 0;
    size_t len = 0;
    bool ok =
        EVP_MAC_init(ctx, keyBytes ? static_cast<const uint8_t*>(key) : &empty, keyBytes, params) == 1 &&
        (numBytes == 0 || EVP_MAC_update(ctx, static_cast<const uint8_t*>(data), numBytes) == 1) &&
        EVP_MAC_final(ctx, out, &len, outBytes) == 1 && len == outBytes;
    EVP_MAC_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(out, outBytes);
    return ok;
}

bool HAPHMACSHA512(const void* key, size_t keyBytes, const void* data, size_t numBytes,
                   uint8_t out[kHAPSHA512_Bytes]) {
    return HAPHMAC(HAPDigest::SHA512, key, keyBytes, data, numBytes, out);
}

bool HAPHKDFExtract(HAPDigest digest, const void* salt, size_t saltBytes, const void* ikm, size_t ikmBytes,
                    uint8_t* prk) {
    return Kdf(digest, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, ikmBytes, salt, saltBytes, nullptr, 0, prk,
               HAPDigestBytes(digest));
}

// HKDF can produce at most 255 digest blocks, which is 8160 bytes for SHA256 and 16320 for SHA512;
// a longer request fails.
bool HAPHKDFExpand(HAPDigest digest, const void* prk, size_t prkBytes, const void* info, size_t infoBytes,
                   uint8_t* out, size_t outBytes) {
    return Kdf(digest, EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, prkBytes, nullptr, 0, info, infoBytes, out,
               outBytes);
}

bool HAPHKDF(HAPDigest digest, const void* ikm, size_t ikmBytes, const void* salt, size_t saltBytes,
             const void* info, size_t infoBytes, uint8_t* out, size_t outBytes) {
    // Sized for the larger digest. With SHA256 only the first 32 bytes are filled, and the expand
    // step is given just those.
    uint8_t prk[64];
    bool ok = HAPHKDFExtract(digest, salt, saltBytes, ikm, ikmBytes, prk) &&
              HAPHKDFExpand(digest, prk, HAPDigestBytes(digest), info, infoBytes, out, outBytes);
    OPENSSL_cleanse(prk, sizeof prk);
    // When extract fails, expand is skipped and has had no chance to wipe out, so it is done here.
    if (!ok) OPENSSL_cleanse(out, outBytes);
    return ok;
}

// Both texts must be null-terminated; their terminators are not part of what is hashed.
bool HAPHKDFSHA512(const void* ikm, size_t ikmBytes, const char* salt, const char* info, uint8_t* out,
                   size_t outBytes) {
    return HAPHKDF(HAPDigest::SHA512, ikm, ikmBytes, salt, std::strlen(salt), info, std::strlen(info), out,
                   outBytes);
}

HAPChaCha20Poly1305Stream::~HAPChaCha20Poly1305Stream() { Clear(); }

// Leaves the object as freshly constructed, so calling it twice is harmless and SetKey can be used
// again afterwards.
void HAPChaCha20Poly1305Stream::Clear() {
    EVP_CIPHER_CTX_free(ctx);  // cleanses the key schedule
    ctx = nullptr;
    OPENSSL_cleanse(key, sizeof key);
}

bool HAPChaCha20Poly1305Stream::SetKey(const uint8_t newKey[kHAPChaCha20Poly1305_KeyBytes]) {
    // Compares in constant time because both sides are secret. The test of ctx comes first, since
    // the stored key only means something while a context exists.
    if (ctx && CRYPTO_memcmp(key, newKey, sizeof key) == 0) return true;
    Clear();
    ctx = EVP_CIPHER_CTX_new();
    // The key is loaded here without a nonce. Setting up for encryption serves Open as well,
    // because ChaCha20 uses the key the same way in both directions and Open switches the
    // direction itself.
    if (!ctx || !ChaCha20Poly1305() ||
        EVP_EncryptInit_ex2(ctx, ChaCha20Poly1305(), newKey, nullptr, nullptr) != 1) {
        Clear();
        return false;
    }
    // Stored only after the setup succeeded, so the saved key matches the one in the context and
    // the shortcut above can rely on it.
    std::memcpy(key, newKey, sizeof key);
    return true;
}

// A new nonce starts a new message: the Poly1305 state, the AAD and the
// lengths start again while the key stays.
bool HAPChaCha20Poly1305Stream::Seal(const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                                     size_t aadBytes, const void* plaintext, size_t numBytes,
                                     uint8_t* ciphertext, uint8_t tag[kHAPChaCha20Poly1305_TagBytes]) {
    int len = 0;
    // The order is fixed: nonce, then AAD (passed with a null output), then text, then the final
    // call, and only then is the tag available. Lengths are capped at 0x7fffffff because the EVP
    // calls take int. A nonce must not repeat under the same key. The offset in the final call
    // uses len only if text was processed: with 2 bytes of AAD and no text, len is still 2 from
    // the AAD, and the offset has to be 0.
    bool ok =
        ctx && numBytes <= 0x7fffffff && aadBytes <= 0x7fffffff &&
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
        (aadBytes == 0 || EVP_EncryptUpdate(ctx, nullptr, &len, static_cast<const uint8_t*>(aad),
                                            static_cast<int>(aadBytes)) == 1) &&
        (numBytes == 0 || EVP_EncryptUpdate(ctx, ciphertext, &len, static_cast<const uint8_t*>(plaintext),
                                            static_cast<int>(numBytes)) == 1) &&
        EVP_EncryptFinal_ex(ctx, ciphertext + (numBytes ? len : 0), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kHAPChaCha20Poly1305_TagBytes, tag) == 1;
    if (!ok) {
        if (numBytes) OPENSSL_cleanse(ciphertext, numBytes);
        OPENSSL_cleanse(tag, kHAPChaCha20Poly1305_TagBytes);
    }
    return ok;
}

bool HAPChaCha20Poly1305Stream::Open(const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                                     size_t aadBytes, const void* ciphertext, size_t numBytes,
                                     const uint8_t tag[kHAPChaCha20Poly1305_TagBytes], uint8_t* plaintext) {
    int len = 0;
    // The control call that sets the tag takes a non-const pointer, hence a local copy. It is made
    // before any plaintext is written.
    uint8_t tagCopy[kHAPChaCha20Poly1305_TagBytes];
    std::memcpy(tagCopy, tag, sizeof tagCopy);
    // Plaintext is written to the output before the tag is checked; only the final call compares
    // it. Nothing in the output may be used until this chain has succeeded.
    bool ok =
        ctx && numBytes <= 0x7fffffff && aadBytes <= 0x7fffffff &&
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
        (aadBytes == 0 || EVP_DecryptUpdate(ctx, nullptr, &len, static_cast<const uint8_t*>(aad),
                                            static_cast<int>(aadBytes)) == 1) &&
        (numBytes == 0 || EVP_DecryptUpdate(ctx, plaintext, &len, static_cast<const uint8_t*>(ciphertext),
                                            static_cast<int>(numBytes)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kHAPChaCha20Poly1305_TagBytes, tagCopy) == 1 &&
        EVP_DecryptFinal_ex(ctx, plaintext + (numBytes ? len : 0), &len) == 1;
    // Removes the unauthenticated plaintext. If the caller decrypts in place, this wipes the
    // ciphertext too.
    if (!ok && numBytes) OPENSSL_cleanse(plaintext, numBytes);
    return ok;
}

bool HAPChaCha20Poly1305Seal(const uint8_t key[kHAPChaCha20Poly1305_KeyBytes],
                             const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                             size_t aadBytes, const void* plaintext, size_t numBytes, uint8_t* ciphertext,
                             uint8_t tag[kHAPChaCha20Poly1305_TagBytes]) {
    HAPChaCha20Poly1305Stream stream;
    if (stream.SetKey(key)) return stream.Seal(nonce, aad, aadBytes, plaintext, numBytes, ciphertext, tag);
    // Seal was not reached, so its own wiping on failure has to be repeated here.
    if (numBytes) OPENSSL_cleanse(ciphertext, numBytes);
    OPENSSL_cleanse(tag, kHAPChaCha20Poly1305_TagBytes);
    return false;
}

bool HAPChaCha20Poly1305Open(const uint8_t key[kHAPChaCha20Poly1305_KeyBytes],
                             const uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const void* aad,
                             size_t aadBytes, const void* ciphertext, size_t numBytes,
                             const uint8_t tag[kHAPChaCha20Poly1305_TagBytes], uint8_t* plaintext) {
    HAPChaCha20Poly1305Stream stream;
    if (stream.SetKey(key)) return stream.Open(nonce, aad, aadBytes, ciphertext, numBytes, tag, plaintext);
    if (numBytes) OPENSSL_cleanse(plaintext, numBytes);
    return false;
}

void HAPChaCha20Poly1305NonceFromLabel(uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], const char* label8) {
    std::memset(nonce, 0, 4);
    // Copies exactly 8 characters and does not look for a terminator, so a shorter label would be
    // read past its end.
    std::memcpy(nonce + 4, label8, 8);
}

void HAPChaCha20Poly1305NonceFromCounter(uint8_t nonce[kHAPChaCha20Poly1305_NonceBytes], uint64_t counter) {
    std::memset(nonce, 0, 4);
    // Shifting gives the same bytes on any host: counter 0x0102 puts 0x02 in nonce[4], 0x01 in
    // nonce[5] and zero in the rest.
    for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

bool HAPX25519PublicKey(const uint8_t secretKey[kHAPX25519_Bytes], uint8_t publicKey[kHAPX25519_Bytes]) {
    PKey key;
    key.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secretKey, kHAPX25519_Bytes);
    bool ok = RawPublic(key.p, publicKey, kHAPX25519_Bytes);
    if (!ok) OPENSSL_cleanse(publicKey, kHAPX25519_Bytes);
    return ok;
}

bool HAPX25519GenerateKeyPair(uint8_t secretKey[kHAPX25519_Bytes], uint8_t publicKey[kHAPX25519_Bytes]) {
    // Any 32 bytes will do as a secret, because X25519 clamps the scalar when it is used.
    HAPPlatformRandomNumberFill(secretKey, kHAPX25519_Bytes);
    return HAPX25519PublicKey(secretKey, publicKey);
}

bool HAPX25519SharedSecret(const uint8_t secretKey[kHAPX25519_Bytes],
                           const uint8_t peerPublicKey[kHAPX25519_Bytes],
                           uint8_t sharedSecret[kHAPX25519_Bytes]) {
    PKey own, peer;
    PKeyCtx ctx;
    own.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secretKey, kHAPX25519_Bytes);
    peer.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey, kHAPX25519_Bytes);
    size_t len = kHAPX25519_Bytes;
    bool ok = own.p && peer.p && (ctx.p = EVP_PKEY_CTX_new(own.p, nullptr)) != nullptr &&
              EVP_PKEY_derive_init(ctx.p) == 1 && EVP_PKEY_derive_set_peer(ctx.p, peer.p) == 1 &&
              EVP_PKEY_derive(ctx.p, sharedSecret, &len) == 1 && len == kHAPX25519_Bytes;
    if (ok) {
        // ORs all bytes together instead of stopping at the first non-zero one, so the time taken
        // does not depend on the secret.
        uint8_t acc = 0;
        for (size_t i = 0; i < kHAPX25519_Bytes; i++) acc |= sharedSecret[i];
        ok = acc != 0;
    }
    if (!ok) OPENSSL_cleanse(sharedSecret, kHAPX25519_Bytes);
    return ok;
}

bool HAPEd25519PublicKey(const uint8_t secretKey[kHAPEd25519_SecretKeyBytes],
                         uint8_t publicKey[kHAPEd25519_PublicKeyBytes]) {
    PKey key;
    key.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secretKey, kHAPEd25519_SecretKeyBytes);
    bool ok = RawPublic(key.p, publicKey, kHAPEd25519_PublicKeyBytes);
    if (!ok) OPENSSL_cleanse(publicKey, kHAPEd25519_PublicKeyBytes);
    return ok;
}

bool HAPEd25519GenerateKeyPair(uint8_t secretKey[kHAPEd25519_SecretKeyBytes],
                               uint8_t publicKey[kHAPEd25519_PublicKeyBytes]) {
    HAPPlatformRandomNumberFill(secretKey, kHAPEd25519_SecretKeyBytes);
    return HAPEd25519PublicKey(secretKey, publicKey);
}

bool HAPEd25519Sign(const uint8_t secretKey[kHAPEd25519_SecretKeyBytes], const void* message, size_t numBytes,
                    uint8_t signature[kHAPEd25519_SignatureBytes]) {
    PKey key;
    MdCtx ctx;
    key.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secretKey, kHAPEd25519_SecretKeyBytes);
    size_t len = kHAPEd25519_SignatureBytes;
    static const uint8_t empty = 0;
    // No digest is named because Ed25519 hashes internally. It also needs the whole message in a
    // single call, so there is no update step. An empty message still gets a valid pointer.
    bool ok = key.p && ctx.p && EVP_DigestSignInit(ctx.p, nullptr, nullptr, nullptr, key.p) == 1 &&
              EVP_DigestSign(ctx.p, signature, &len, numBytes ? static_cast<const uint8_t*>(message) : &empty,
                             numBytes) == 1 &&
              len == kHAPEd25519_SignatureBytes;
    if (!ok) OPENSSL_cleanse(signature, kHAPEd25519_SignatureBytes);
    return ok;
}

bool HAPEd25519Verify(const uint8_t publicKey[kHAPEd25519_PublicKeyBytes], const void* message,
                      size_t numBytes, const uint8_t signature[kHAPEd25519_SignatureBytes]) {
    PKey key;
    MdCtx ctx;
    key.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, kHAPEd25519_PublicKeyBytes);
    static const uint8_t empty = 0;
    // EVP_DigestVerify gives 1 only for a valid signature; a mismatch and an internal error give
    // other values and both come out as false.
    return key.p && ctx.p && EVP_DigestVerifyInit(ctx.p, nullptr, nullptr, nullptr, key.p) == 1 &&
           EVP_DigestVerify(ctx.p, signature, kHAPEd25519_SignatureBytes,
                            numBytes ? static_cast<const uint8_t*>(message) : &empty, numBytes) == 1;
}

// The time depends on numBytes but not on where the buffers differ. Zero bytes compare as equal.
bool HAPConstantTimeEqual(const void* a, const void* b, size_t numBytes) {
    return CRYPTO_memcmp(a, b, numBytes) == 0;
}

// Unlike a plain memset just before a buffer goes out of use, this call is not optimised away.
void HAPWipe(void* bytes, size_t numBytes) { OPENSSL_cleanse(bytes, numBytes); }
