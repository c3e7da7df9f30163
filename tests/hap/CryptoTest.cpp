/*
 * Checks the crypto wrappers against published test vectors and against each other. Hashes, key
 * derivation, key agreement and signatures are compared with fixed hex results, and the cipher is
 * tested both as one-shot calls and as a stream that keeps its key between frames. Many tests also
 * change an input or preset an output buffer, to show that bad data is refused and that failed
 * calls leave zeros behind. Hex turns the literals into bytes and HexOf turns results back into
 * text, so a mismatch prints readably.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hap/crypto/HAPCrypto.h"
#include "tests/hap/HexTestUtil.h"

using hk::test::Hex;
using hk::test::HexOf;

namespace {

// The length 3 leaves out the literal's terminator, which would change the digest.
TEST(Crypto, Sha512OfAbc) {
    uint8_t out[64];
    ASSERT_TRUE(HAPSHA512("abc", 3, out));
    EXPECT_EQ(HexOf(out, 64),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Crypto, HmacSha512Rfc4231) {
    // The keys lie on both sides of SHA-512's 128-byte block: 20 and 4 bytes are padded, while 131
    // bytes must first be hashed down. A wrapper that cut long keys would pass the first two cases
    // and fail the third.
    struct Case {
        std::vector<uint8_t> key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb61f1702e696c203a126854"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d4a6b4b636e070a38bce737"},
        {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e"
         "64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        ASSERT_TRUE(HAPHMACSHA512(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out));
        EXPECT_EQ(HexOf(out, 64), c.mac) << c.data;
    }
}

// Half-open: Range(0xf0, 0xfa) gives the ten bytes f0 to f9. The bounds are ints because an end of
// 0x100, needed to include the byte ff, doesn't fit in a uint8_t.
std::vector<uint8_t> Range(int from, int to) {
    std::vector<uint8_t> v;
    for (int i = from; i < to; i++) v.push_back(static_cast<uint8_t>(i));
    return v;
}

// Covers the two steps alone and joined: extract gives the intermediate key, the combined call
// gives the output, and expanding the intermediate key must give the same output. The third case
// has an empty salt and info, where the vectors' data pointers may be null with length 0.
TEST(Crypto, HkdfRfc5869Sha256) {
    struct Case {
        std::vector<uint8_t> ikm, salt, info;
        const char* prk;
        const char* okm;
    } cases[] = {
        {std::vector<uint8_t>(22, 0x0b), Range(0, 13), Range(0xf0, 0xfa),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::vector<uint8_t>(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        uint8_t prk[32];
        ASSERT_TRUE(
            HAPHKDFExtract(HAPDigest::SHA256, c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), prk));
        EXPECT_EQ(HexOf(prk, 32), c.prk);
        // Two hex digits stand for a byte, so the expected text sets how much to ask for: 42, 82
        // and 42 bytes. With 32-byte SHA-256 blocks that takes two or three expansion rounds and a
        // cut last block.
        std::vector<uint8_t> okm(std::strlen(c.okm) / 2);
        ASSERT_TRUE(HAPHKDF(HAPDigest::SHA256, c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(),
                            c.info.data(), c.info.size(), okm.data(), okm.size()));
        EXPECT_EQ(HexOf(okm), c.okm);
        std::vector<uint8_t> expanded(okm.size());
        ASSERT_TRUE(HAPHKDFExpand(HAPDigest::SHA256, prk, 32, c.info.data(), c.info.size(), expanded.data(),
                                  expanded.size()));
        EXPECT_EQ(expanded, okm);
    }
}

const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";

TEST(Crypto, ChaChaPolySealRfc8439) {
    auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = Hex("070000004041424344454647");
    auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
    // Counts the text without its terminator, 114 bytes.
    size_t n = std::strlen(kSunscreen);
    // The ciphertext is as long as the plaintext because the tag goes into a buffer of its own.
    std::vector<uint8_t> ct(n);
    uint8_t tag[16];
    ASSERT_TRUE(HAPChaCha20Poly1305Seal(key.data(), nonce.data(), aad.data(), aad.size(), kSunscreen, n,
                                        ct.data(), tag));
    EXPECT_EQ(HexOf(ct),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9272"
              "8b1a71de0a9e"
              "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def0"
              "8e4b7a9de576"
              "d26586cec64b6116");
    EXPECT_EQ(HexOf(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
}

// The values are member initialisers, so each instance owns a fresh copy and a test may alter its
// own without affecting another.
struct OpenVector {
    std::vector<uint8_t> key = Hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    std::vector<uint8_t> nonce = Hex("000000000102030405060708");
    std::vector<uint8_t> aad = Hex("f33388860000000000004e91");
    std::vector<uint8_t> tag = Hex("eead9d67890cbb22392336fea1851f38");
    std::vector<uint8_t> ct = Hex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7"
        "b73c321b"
        "0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61"
        "c186324e"
        "2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c"
        "523eaf45"
        "34d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e46"
        "6dae5a10"
        "73a6727627097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b");
};

TEST(Crypto, ChaChaPolyOpenRfc8439AppendixA5) {
    OpenVector v;
    // The ciphertext is 265 bytes, which is no multiple of the cipher's 64-byte block or the
    // authenticator's 16-byte one, so partial last blocks are covered too.
    std::vector<uint8_t> pt(v.ct.size());
    ASSERT_TRUE(HAPChaCha20Poly1305Open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.ct.data(),
                                        v.ct.size(), v.tag.data(), pt.data()));
    EXPECT_EQ(HexOf(pt),
              "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061"
              "206d617869"
              "6d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c616365642c"
              "206f72206f"
              "62736f6c65746564206279206f7468657220646f63756d656e747320617420616e792074696d652e20497420697320"
              "696e617070"
              "726f70726961746520746f2075736520496e7465726e65742d447261667473206173207265666572656e6365206d61"
              "7465726961"
              "6c206f7220746f2063697465207468656d206f74686572207468616e206173202fe2809c776f726b20696e2070726f"
              "6772657373"
              "2e2fe2809d");
}

// One bit is flipped in the tag, the additional data or the ciphertext, one at a time. All three
// are authenticated, so each change must make the open fail.
TEST(Crypto, ChaChaPolyOpenRefusesAnyChangeAndZeroesOutput) {
    enum What { Tag, Aad, Cipher };
    for (What what : {Tag, Aad, Cipher}) {
        OpenVector v;
        (what == Tag ? v.tag : what == Aad ? v.aad : v.ct)[5] ^= 0x01;
        // Preset to 0x55, so the zeros expected below must be written by the failing call.
        // Otherwise a caller that overlooked the result could go on to use unauthenticated
        // plaintext.
        std::vector<uint8_t> pt(v.ct.size(), 0x55);
        EXPECT_FALSE(HAPChaCha20Poly1305Open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(),
                                             v.ct.data(), v.ct.size(), v.tag.data(), pt.data()));
        EXPECT_EQ(pt, std::vector<uint8_t>(v.ct.size(), 0)) << what;
    }
}

// With nothing to encrypt, the tag still proves knowledge of the key. The data pointers are null
// with length 0, output included, and must be accepted by both calls.
TEST(Crypto, ChaChaPolyEmptyPlaintextRoundTrip) {
    uint8_t key[32] = {1}, nonce[12], tag[16];
    HAPChaCha20Poly1305NonceFromLabel(nonce, "PV-Msg02");
    ASSERT_TRUE(HAPChaCha20Poly1305Seal(key, nonce, nullptr, 0, nullptr, 0, nullptr, tag));
    EXPECT_TRUE(HAPChaCha20Poly1305Open(key, nonce, nullptr, 0, nullptr, 0, tag, nullptr));
    tag[0] ^= 1;
    EXPECT_FALSE(HAPChaCha20Poly1305Open(key, nonce, nullptr, 0, nullptr, 0, tag, nullptr));
}

// One stream sealing and opening frame after frame must give exactly what a
// fresh context gives for each nonce: nothing of a frame's AAD, length or tag
// may carry over to the next.
TEST(Crypto, ChaChaPolyStreamMatchesOneShotFrameAfterFrame) {
    // The largest product is 31 * 7 = 217, so the key bytes don't wrap. The second key differs
    // from the first and is used only for the key change at the end.
    uint8_t key[32], other[32];
    for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7), other[i] = static_cast<uint8_t>(i + 1);
    // Two objects because each direction keeps its own state from frame to frame, as the test is
    // meant to show.
    HAPChaCha20Poly1305Stream sealer, opener;
    ASSERT_TRUE(sealer.SetKey(key));
    ASSERT_TRUE(opener.SetKey(key));
    struct Frame {
        size_t aadBytes, numBytes;
    };
    // Long, short, empty and AAD-less frames in turn.
    const Frame frames[] = {{2, 1024}, {2, 3}, {0, 0}, {12, 114}, {0, 17}, {2, 1024}};
    uint64_t counter = 0;
    for (const Frame& f : frames) {
        uint8_t nonce[12];
        // The nonce takes the value before the increment, so the first frame uses 0, while the
        // fill pattern and the failure messages below already see 1. A nonce must not repeat under
        // one key.
        HAPChaCha20Poly1305NonceFromCounter(nonce, counter++);
        std::vector<uint8_t> aad(f.aadBytes, 0xA5), pt(f.numBytes);
        for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(i + counter);
        // One spare byte gives the empty frame a real pointer. It starts at zero in both buffers
        // and is compared as well, so a write past the end by one of the two calls would show.
        std::vector<uint8_t> ct(f.numBytes + 1), expectedCt(f.numBytes + 1);
        uint8_t tag[16], expectedTag[16];
        ASSERT_TRUE(sealer.Seal(nonce, aad.data(), aad.size(), pt.data(), pt.size(), ct.data(), tag))
            << counter;
        ASSERT_TRUE(HAPChaCha20Poly1305Seal(key, nonce, aad.data(), aad.size(), pt.data(), pt.size(),
                                            expectedCt.data(), expectedTag));
        EXPECT_EQ(ct, expectedCt) << counter;
        EXPECT_EQ(HexOf(tag, 16), HexOf(expectedTag, 16)) << counter;
        std::vector<uint8_t> back(f.numBytes + 1);
        // Opens with the true length, not the size of the padded buffer; an extra byte would
        // change the authenticated data and fail the tag.
        ASSERT_TRUE(opener.Open(nonce, aad.data(), aad.size(), ct.data(), f.numBytes, tag, back.data()))
            << counter;
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back.begin())) << counter;
        // A wrong tag fails and zeroes the output; the next frame opens all the same.
        if (f.numBytes) {
            // Done after the tag has been compared and used. The opener is not keyed again
            // afterwards, so the next round's open also proves that a failure leaves it usable.
            tag[3] ^= 0x10;
            EXPECT_FALSE(opener.Open(nonce, aad.data(), aad.size(), ct.data(), f.numBytes, tag, back.data()));
            EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + f.numBytes),
                      std::vector<uint8_t>(f.numBytes, 0));
        }
    }
    // A new key replaces the old one; the same key again changes nothing.
    uint8_t nonce[12] = {}, tag[16], expectedTag[16];
    ASSERT_TRUE(sealer.SetKey(other));
    // The repeated call may not disturb the key already set; the tag below is compared with that
    // of a one-shot call under the same key.
    ASSERT_TRUE(sealer.SetKey(other));
    ASSERT_TRUE(sealer.Seal(nonce, nullptr, 0, nullptr, 0, nullptr, tag));
    ASSERT_TRUE(HAPChaCha20Poly1305Seal(other, nonce, nullptr, 0, nullptr, 0, nullptr, expectedTag));
    EXPECT_EQ(HexOf(tag, 16), HexOf(expectedTag, 16));
    // Without a key nothing is sealed.
    HAPChaCha20Poly1305Stream unkeyed;
    // A default-constructed stream must report failure, not seal under whatever key bytes it
    // happens to hold.
    EXPECT_FALSE(unkeyed.Seal(nonce, nullptr, 0, nullptr, 0, nullptr, tag));
}

// Both kinds of nonce are four zero bytes followed by eight: the label's characters in order, or
// the counter with its lowest byte first. So 0x0102030405060708 ends up as 08 07 06 05 04 03 02
// 01.
TEST(Crypto, HapNonces) {
    uint8_t nonce[12];
    HAPChaCha20Poly1305NonceFromLabel(nonce, "PS-Msg05");
    EXPECT_EQ(HexOf(nonce, 12), "00000000" + HexOf(reinterpret_cast<const uint8_t*>("PS-Msg05"), 8));
    HAPChaCha20Poly1305NonceFromCounter(nonce, 0x0102030405060708ull);
    EXPECT_EQ(HexOf(nonce, 12), "000000000807060504030201");
}

// The inputs are raw, so the function must adjust them as X25519 requires. The first scalar starts
// with a5, whose low three bits are cleared to give a0. The second point ends in 93, whose top bit
// must be ignored, giving 13.
TEST(Crypto, X25519Rfc7748) {
    struct Case {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        ASSERT_TRUE(HAPX25519SharedSecret(Hex(c.scalar).data(), Hex(c.u).data(), out));
        EXPECT_EQ(HexOf(out, 32), c.out);
    }
}

// Each side combines its own private key with the other's public key. The shared secret is checked
// against the known value once and then against the other side's result.
TEST(Crypto, X25519AliceAndBob) {
    auto alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alicePub[32], bobPub[32], s1[32], s2[32];
    ASSERT_TRUE(HAPX25519PublicKey(alice.data(), alicePub));
    ASSERT_TRUE(HAPX25519PublicKey(bob.data(), bobPub));
    EXPECT_EQ(HexOf(alicePub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(HexOf(bobPub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    ASSERT_TRUE(HAPX25519SharedSecret(alice.data(), bobPub, s1));
    ASSERT_TRUE(HAPX25519SharedSecret(bob.data(), alicePub, s2));
    EXPECT_EQ(HexOf(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(HexOf(s2, 32), HexOf(s1, 32));
}

// A zero point gives zero for whatever private key is used, so the other side could fix the secret
// in advance. The call must fail and also overwrite the preset 0x77 bytes.
TEST(Crypto, X25519RefusesAllZeroSharedSecret) {
    uint8_t sk[32], pk[32], shared[32];
    ASSERT_TRUE(HAPX25519GenerateKeyPair(sk, pk));
    uint8_t zeroPoint[32] = {0};  // small order: the result is all zeros
    std::memset(shared, 0x77, sizeof shared);
    EXPECT_FALSE(HAPX25519SharedSecret(sk, zeroPoint, shared));
    EXPECT_EQ(HexOf(shared, 32), std::string(64, '0'));
}

// Ed25519 signing is deterministic, so the signature can be compared byte for byte. The messages
// are 0, 1 and 2 bytes long, and the private key is the 32-byte seed from which the public key is
// derived.
TEST(Crypto, Ed25519Rfc8032) {
    struct Case {
        const char *sk, *pk, *msg, *sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        auto sk = Hex(c.sk);
        auto msg = Hex(c.msg);
        uint8_t pk[32], sig[64];
        ASSERT_TRUE(HAPEd25519PublicKey(sk.data(), pk));
        EXPECT_EQ(HexOf(pk, 32), c.pk);
        ASSERT_TRUE(HAPEd25519Sign(sk.data(), msg.data(), msg.size(), sig));
        EXPECT_EQ(HexOf(sig, 64), c.sig);
        EXPECT_TRUE(HAPEd25519Verify(pk, msg.data(), msg.size(), sig));
        auto changed = msg;
        // Appending a zero byte changes only the length, or turns the empty message into one byte;
        // the signature must cover that too.
        changed.push_back(0);
        EXPECT_FALSE(HAPEd25519Verify(pk, changed.data(), changed.size(), sig));
        // Byte 10 lies in the first half of the signature. The message is the original one again,
        // so the refusal is due to this bit alone.
        sig[10] ^= 0x04;
        EXPECT_FALSE(HAPEd25519Verify(pk, msg.data(), msg.size(), sig));
    }
}

}  // namespace
