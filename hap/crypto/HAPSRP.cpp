/*
 * Computes both sides of an SRP-6a exchange over the 3072-bit RFC 3526 group with SHA-512. The
 * verifier is made from salt, user and password; the server turns it into B, the client produces
 * A, each side derives the session key K from the other's public value, and the M1 and M2 proofs
 * show that both hold the same K. No session is stored: values travel as fixed-width big-endian
 * arrays, and the session key functions recompute their own public key, so the same secret must be
 * passed to both calls of a side.
 */
#include "hap/crypto/HAPSRP.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>

#include "hap/crypto/HAPCrypto.h"

namespace {
constexpr uint8_t kGenerator = 5;

// The scratch numbers that OpenSSL takes from this context hold secrets, so they are requested
// from its secure heap.
struct Ctx {
    BN_CTX* ctx = BN_CTX_secure_new();
    ~Ctx() { BN_CTX_free(ctx); }
};

// Owns a BIGNUM and wipes it on release.
struct Bn {
    BIGNUM* p = BN_secure_new();
    Bn() {}
    // Reads the bytes as an unsigned big-endian number.
    explicit Bn(const uint8_t* bytes, size_t n) { BN_bin2bn(bytes, static_cast<int>(n), p); }
    ~Bn() { BN_clear_free(p); }
    // A copy would free the same BIGNUM twice.
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    BIGNUM* operator*() const { return p; }
};

const BIGNUM* Prime() {
    // Shared by all calls and kept for the life of the process; callers must not free it.
    static BIGNUM* n = BN_get_rfc3526_prime_3072(nullptr);
    return n;
}

// Fills up with zero bytes on the left and fails if the value does not fit. The fixed width
// matters for hashing: a number that happens to start with a zero byte would otherwise give a
// shorter input and another digest.
bool Pad(const BIGNUM* v, uint8_t out[kHAPSRP_PrimeBytes]) {
    return BN_bn2binpad(v, out, kHAPSRP_PrimeBytes) == static_cast<int>(kHAPSRP_PrimeBytes);
}

bool HashToBn(const HAPBytes* parts, size_t n, BIGNUM* out) {
    uint8_t h[kHAPSHA512_Bytes];
    bool ok = HAPSHA512Parts(parts, n, h) && BN_bin2bn(h, sizeof h, out) != nullptr;
    OPENSSL_cleanse(h, sizeof h);
    return ok;
}

// k = H(N | PAD(g))
bool ComputeK(BIGNUM* k) {
    // Here the generator is hashed at full prime width, with 5 in the last byte, whereas
    // HAPSRPProofM1 hashes it as a single byte.
    uint8_t n[kHAPSRP_PrimeBytes], g[kHAPSRP_PrimeBytes];
    std::memset(g, 0, sizeof g);
    g[sizeof g - 1] = kGenerator;
    HAPBytes parts[] = {{n, sizeof n}, {g, sizeof g}};
    return Pad(Prime(), n) && HashToBn(parts, 2, k);
}

// x = H(s | H(I | ":" | P))
bool ComputeX(const uint8_t salt[kHAPSRP_SaltBytes], const void* user, size_t userBytes, const void* password,
              size_t passwordBytes, BIGNUM* x) {
    uint8_t inner[kHAPSHA512_Bytes];
    // The colon keeps user and password apart: "a" with "bc" hashes "a:bc", while "ab" with "c"
    // hashes "ab:c".
    HAPBytes ip[] = {{user, userBytes}, {":", 1}, {password, passwordBytes}};
    bool ok = HAPSHA512Parts(ip, 3, inner);
    HAPBytes op[] = {{salt, kHAPSRP_SaltBytes}, {inner, sizeof inner}};
    ok = ok && HashToBn(op, 2, x);
    OPENSSL_cleanse(inner, sizeof inner);
    BN_set_flags(x, BN_FLG_CONSTTIME);
    return ok;
}

// u = H(PAD(A) | PAD(B)); zero is refused.
bool ComputeU(const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t B[kHAPSRP_PrimeBytes], BIGNUM* u) {
    HAPBytes parts[] = {{A, kHAPSRP_PrimeBytes}, {B, kHAPSRP_PrimeBytes}};
    // With u = 0, v^u would be 1 and the verifier would drop out of the server's secret.
    return HashToBn(parts, 2, u) && !BN_is_zero(u);
}

// K = H(PAD(S))
bool ComputeSessionKey(const BIGNUM* S, uint8_t K[kHAPSRP_KeyBytes]) {
    uint8_t s[kHAPSRP_PrimeBytes];
    bool ok = Pad(S, s) && HAPSHA512(s, sizeof s, K);
    OPENSSL_cleanse(s, sizeof s);
    return ok;
}

bool IsZeroModN(const BIGNUM* v, BN_CTX* ctx) {
    Bn r;
    // A failed allocation or reduction also answers true, so callers refuse the value just as they
    // refuse zero.
    return !*r || BN_mod(*r, v, Prime(), ctx) != 1 || BN_is_zero(*r);
}

bool Exp(BIGNUM* r, const BIGNUM* base, BIGNUM* exponent, BN_CTX* ctx) {
    // The flag makes BN_mod_exp take its constant-time path, which is why secret exponents go
    // through here and why the parameter is not const.
    BN_set_flags(exponent, BN_FLG_CONSTTIME);
    return BN_mod_exp(r, base, exponent, Prime(), ctx) == 1;
}
}  // namespace

bool HAPSRPVerifier(const uint8_t salt[kHAPSRP_SaltBytes], const void* user, size_t userBytes,
                    const void* password, size_t passwordBytes, uint8_t verifier[kHAPSRP_PrimeBytes]) {
    Ctx c;
    Bn x, g, v;
    // v = g^x mod N. The same salt, user and password give the same verifier.
    bool ok = c.ctx && *x && *g && *v && BN_set_word(*g, kGenerator) == 1 &&
              ComputeX(salt, user, userBytes, password, passwordBytes, *x) && Exp(*v, *g, *x, c.ctx) &&
              Pad(*v, verifier);
    if (!ok) OPENSSL_cleanse(verifier, kHAPSRP_PrimeBytes);
    return ok;
}

bool HAPSRPServerPublicKey(const uint8_t verifier[kHAPSRP_PrimeBytes], const uint8_t b[kHAPSRP_SecretBytes],
                           uint8_t B[kHAPSRP_PrimeBytes]) {
    Ctx c;
    Bn v(verifier, kHAPSRP_PrimeBytes), bn(b, kHAPSRP_SecretBytes), k, g, gb, kv, r;
    // B = (k*v + g^b) mod N. With toy values N = 23, g = 5, k = 3, v = 2 and b = 3, g^b is 125 mod
    // 23 = 10 and B = 6 + 10 = 16.
    bool ok = c.ctx && *r && BN_set_word(*g, kGenerator) == 1 && ComputeK(*k) && Exp(*gb, *g, *bn, c.ctx) &&
              BN_mod_mul(*kv, *k, *v, Prime(), c.ctx) == 1 && BN_mod_add(*r, *kv, *gb, Prime(), c.ctx) == 1 &&
              Pad(*r, B);
    if (!ok) OPENSSL_cleanse(B, kHAPSRP_PrimeBytes);
    return ok;
}

bool HAPSRPServerSessionKey(const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t verifier[kHAPSRP_PrimeBytes],
                            const uint8_t b[kHAPSRP_SecretBytes], uint8_t K[kHAPSRP_KeyBytes]) {
    Ctx c;
    uint8_t B[kHAPSRP_PrimeBytes];
    Bn a(A, kHAPSRP_PrimeBytes), v(verifier, kHAPSRP_PrimeBytes), bn(b, kHAPSRP_SecretBytes), u, vu, avu, S;
    // S = (A * v^u)^b mod N. A multiple of N is refused first, since it would make S zero whatever
    // the password. The exponent u comes from the public A and B, so plain BN_mod_exp is enough
    // for it. Continuing the toy values with A = 4 and u = 2: 4 * 2^2 = 16, and 16^3 mod 23 = 2.
    bool ok = c.ctx && *S && !IsZeroModN(*a, c.ctx) && HAPSRPServerPublicKey(verifier, b, B) &&
              ComputeU(A, B, *u) && BN_mod_exp(*vu, *v, *u, Prime(), c.ctx) == 1 &&
              BN_mod_mul(*avu, *a, *vu, Prime(), c.ctx) == 1 && Exp(*S, *avu, *bn, c.ctx) &&
              ComputeSessionKey(*S, K);
    if (!ok) OPENSSL_cleanse(K, kHAPSRP_KeyBytes);
    return ok;
}

bool HAPSRPClientPublicKey(const uint8_t a[kHAPSRP_SecretBytes], uint8_t A[kHAPSRP_PrimeBytes]) {
    Ctx c;
    Bn an(a, kHAPSRP_SecretBytes), g, r;
    bool ok = c.ctx && *r && BN_set_word(*g, kGenerator) == 1 && Exp(*r, *g, *an, c.ctx) && Pad(*r, A);
    if (!ok) OPENSSL_cleanse(A, kHAPSRP_PrimeBytes);
    return ok;
}

bool HAPSRPClientSessionKey(const uint8_t salt[kHAPSRP_SaltBytes], const void* user, size_t userBytes,
                            const void* password, size_t passwordBytes, const uint8_t a[kHAPSRP_SecretBytes],
                            const uint8_t B[kHAPSRP_PrimeBytes], uint8_t K[kHAPSRP_KeyBytes]) {
    Ctx c;
    uint8_t A[kHAPSRP_PrimeBytes];
    Bn bn(B, kHAPSRP_PrimeBytes), an(a, kHAPSRP_SecretBytes), x, u, k, g, gx, kgx, base, ux, exponent, S;
    // S = (B - k*g^x)^(a + u*x) mod N, which equals the server's S. In the toy values x = 2 and a
    // = 4: 16 - 3*2 = 10, the exponent is 4 + 2*2 = 8, and 10^8 mod 23 = 2. The modular
    // subtraction keeps the base non-negative when B is the smaller number. The exponent is not
    // reduced mod N, because exponents do not repeat with period N.
    bool ok = c.ctx && *S && !IsZeroModN(*bn, c.ctx) && HAPSRPClientPublicKey(a, A) && ComputeU(A, B, *u) &&
              ComputeX(salt, user, userBytes, password, passwordBytes, *x) && ComputeK(*k) &&
              BN_set_word(*g, kGenerator) == 1 && Exp(*gx, *g, *x, c.ctx) &&
              BN_mod_mul(*kgx, *k, *gx, Prime(), c.ctx) == 1 &&
              BN_mod_sub(*base, *bn, *kgx, Prime(), c.ctx) == 1 && BN_mul(*ux, *u, *x, c.ctx) == 1 &&
              BN_add(*exponent, *an, *ux) == 1 && Exp(*S, *base, *exponent, c.ctx) &&
              ComputeSessionKey(*S, K);
    if (!ok) OPENSSL_cleanse(K, kHAPSRP_KeyBytes);
    return ok;
}

bool HAPSRPProofM1(const void* user, size_t userBytes, const uint8_t salt[kHAPSRP_SaltBytes],
                   const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t B[kHAPSRP_PrimeBytes],
                   const uint8_t K[kHAPSRP_KeyBytes], uint8_t M1[kHAPSRP_KeyBytes]) {
    uint8_t n[kHAPSRP_PrimeBytes], hn[kHAPSHA512_Bytes], hg[kHAPSHA512_Bytes], hi[kHAPSHA512_Bytes];
    const uint8_t g = kGenerator;
    // M1 = H((H(N) xor H(g)) | H(user) | salt | A | B | K). Both sides must hash these in the same
    // order to get the same proof.
    bool ok = Pad(Prime(), n) && HAPSHA512(n, sizeof n, hn) && HAPSHA512(&g, 1, hg) &&
              HAPSHA512(user, userBytes, hi);
    for (size_t i = 0; i < sizeof hn; i++) hn[i] ^= hg[i];
    HAPBytes parts[] = {{hn, sizeof hn},         {hi, sizeof hi},         {salt, kHAPSRP_SaltBytes},
                        {A, kHAPSRP_PrimeBytes}, {B, kHAPSRP_PrimeBytes}, {K, kHAPSRP_KeyBytes}};
    ok = ok && HAPSHA512Parts(parts, 6, M1);
    if (!ok) OPENSSL_cleanse(M1, kHAPSRP_KeyBytes);
    return ok;
}

bool HAPSRPProofM2(const uint8_t A[kHAPSRP_PrimeBytes], const uint8_t M1[kHAPSRP_KeyBytes],
                   const uint8_t K[kHAPSRP_KeyBytes], uint8_t M2[kHAPSRP_KeyBytes]) {
    HAPBytes parts[] = {{A, kHAPSRP_PrimeBytes}, {M1, kHAPSRP_KeyBytes}, {K, kHAPSRP_KeyBytes}};
    // Covers M1, so this proof answers that particular client proof. HAPSHA512Parts wipes M2
    // itself on failure.
    return HAPSHA512Parts(parts, 3, M2);
}
