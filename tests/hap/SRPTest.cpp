/*
 * Checks our SRP calls against fixed numbers, playing both client and server in one process. One
 * test walks a whole exchange in order: the verifier feeds the server's public key, the two public
 * keys feed both session keys, and the shared key feeds M1 and then M2. The other hands each side
 * a public key that is zero modulo the prime and expects a refusal. Both tests build their own
 * copy of the same inputs.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

#include "hap/crypto/HAPSRP.h"
#include "tests/hap/HexTestUtil.h"

using hk::test::Hex;
using hk::test::HexOf;

namespace {

// The published SRP-6a vector (RFC 5054 inputs) with SHA-512 and the
// 3072-bit group, as fast-srp-hap computes it.
struct Vector {
    std::string user = "alice";
    std::string password = "password123";
    std::vector<uint8_t> salt = Hex("BEB25379 D1A8581E B5A72767 3A2441EE");
    std::vector<uint8_t> a = Hex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    std::vector<uint8_t> b = Hex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
};

TEST(SRP, PublishedVector) {
    Vector t;
    uint8_t v[384], A[384], B[384], Ks[64], Kc[64], M1[64], M2[64];
    ASSERT_TRUE(
        HAPSRPVerifier(t.salt.data(), t.user.data(), t.user.size(), t.password.data(), t.password.size(), v));
    EXPECT_EQ(HexOf(v, 8), "9b5e061701ea7aeb");
    // Bytes 376 to 383, the last eight. With the first eight above, a shifted or wrongly padded
    // result shows.
    EXPECT_EQ(HexOf(v + 376, 8), "c9740fa2c633ba89");
    ASSERT_TRUE(HAPSRPClientPublicKey(t.a.data(), A));
    EXPECT_EQ(HexOf(A, 8), "fab6f5d2615d1e32");
    ASSERT_TRUE(HAPSRPServerPublicKey(v, t.b.data(), B));
    EXPECT_EQ(HexOf(B, 8), "40f57088a482d4c7");
    ASSERT_TRUE(HAPSRPServerSessionKey(A, v, t.b.data(), Ks));
    ASSERT_TRUE(HAPSRPClientSessionKey(t.salt.data(), t.user.data(), t.user.size(), t.password.data(),
                                       t.password.size(), t.a.data(), B, Kc));
    const char* K =
        "5cbc219db052138ee1148c71cd4498963d682549ce91ca24f098468f06015beb6af245c2093f98c3651bca83ab8cab2b580b"
        "bf02184fefdf"
        "26142f73df95ac50";
    EXPECT_EQ(HexOf(Ks, 64), K);
    EXPECT_EQ(HexOf(Kc, 64), K);
    ASSERT_TRUE(HAPSRPProofM1(t.user.data(), t.user.size(), t.salt.data(), A, B, Ks, M1));
    EXPECT_EQ(HexOf(M1, 8), "5f7c14ab57ed0e94");
    ASSERT_TRUE(HAPSRPProofM2(A, M1, Ks, M2));
    EXPECT_EQ(HexOf(M2, 8), "2fa0e81f5cb73b88");
}

TEST(SRP, ZeroPublicKeysAreRefused) {
    Vector t;
    uint8_t v[384], K[64];
    ASSERT_TRUE(
        HAPSRPVerifier(t.salt.data(), t.user.data(), t.user.size(), t.password.data(), t.password.size(), v));
    uint8_t zero[384] = {0};
    // With A = 0 the shared secret is 0 whatever the password, so a client could know K without
    // the code.
    EXPECT_FALSE(HAPSRPServerSessionKey(zero, v, t.b.data(), K));
    // A = N is 0 (mod N) as well.
    std::vector<uint8_t> N(384);
    BIGNUM* prime = BN_get_rfc3526_prime_3072(nullptr);
    // Pads on the left to the given width and returns that width, or -1 if the number does not
    // fit.
    ASSERT_EQ(BN_bn2binpad(prime, N.data(), 384), 384);
    BN_free(prime);
    ASSERT_EQ(N.size(), 384u);
    EXPECT_FALSE(HAPSRPServerSessionKey(N.data(), v, t.b.data(), K));
    // K was never initialised here, so the refusing call itself must have cleared it.
    EXPECT_EQ(HexOf(K, 64), std::string(128, '0'));
    EXPECT_FALSE(HAPSRPClientSessionKey(t.salt.data(), t.user.data(), t.user.size(), t.password.data(),
                                        t.password.size(), t.a.data(), zero, K));
    EXPECT_FALSE(HAPSRPClientSessionKey(t.salt.data(), t.user.data(), t.user.size(), t.password.data(),
                                        t.password.size(), t.a.data(), N.data(), K));
}

}  // namespace
