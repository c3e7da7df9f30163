#pragma once
// SRP-6a with the RFC 5054 3072-bit group, g = 5 and SHA-512, by HAP's rules:
// k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)), K = H(PAD(S)),
// M1 = H((H(N) xor H(g)) | H(I) | s | A | B | K), M2 = H(A | M1 | K).
// Public values travel as 384 bytes, big-endian, left-padded.
#include <cstddef>
#include <cstdint>

constexpr size_t kHAPSRP_PrimeBytes = 384;
constexpr size_t kHAPSRP_SaltBytes = 16;
constexpr size_t kHAPSRP_SecretBytes = 32;  // private exponents a and b
constexpr size_t kHAPSRP_KeyBytes = 64;     // K, M1, M2

bool HAPSRPVerifier(const uint8_t salt[kHAPSRP_SaltBytes], const void* user, size_t userBytes,
                    const void* password, size_t passwordBytes, uint8_t verifier[kHAPSRP_PrimeBytes]);

// Server: B from the verifier and the private b.
bool HAPSRPServerPublicKey(const uint8_t verifier[kHAPSRP_PrimeBytes], const uint8_t b[kHAPSRP_SecretBytes],
                           uint8_t B[kHAPSRP_PrimeBytes]);
// Server: K from A; refuses A = 0 (mod N) and u = 0.
bool HAPSRPServerSessionKey(const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t verifier[kHAPSRP_PrimeBytes],
                            const uint8_t b[kHAPSRP_SecretBytes], uint8_t K[kHAPSRP_KeyBytes]);

// Client: A from the private a.
bool HAPSRPClientPublicKey(const uint8_t a[kHAPSRP_SecretBytes], uint8_t A[kHAPSRP_PrimeBytes]);
// Client: K from B; refuses B = 0 (mod N) and u = 0.
bool HAPSRPClientSessionKey(const uint8_t salt[kHAPSRP_SaltBytes], const void* user, size_t userBytes,
                            const void* password, size_t passwordBytes, const uint8_t a[kHAPSRP_SecretBytes],
                            const uint8_t B[kHAPSRP_PrimeBytes], uint8_t K[kHAPSRP_KeyBytes]);

bool HAPSRPProofM1(const void* user, size_t userBytes, const uint8_t salt[kHAPSRP_SaltBytes],
                   const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t B[kHAPSRP_PrimeBytes],
                   const uint8_t K[kHAPSRP_KeyBytes], uint8_t M1[kHAPSRP_KeyBytes]);
bool HAPSRPProofM2(const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t M1[kHAPSRP_KeyBytes],
                   const uint8_t K[kHAPSRP_KeyBytes], uint8_t M2[kHAPSRP_KeyBytes]);
