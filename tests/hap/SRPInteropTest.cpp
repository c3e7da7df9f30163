// Our SRP and HKDF against an independent implementation (fast-srp-hap and
// node's crypto), driven through tests/interop/srp_peer.js.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hap/crypto/HAPCrypto.h"
#include "hap/crypto/HAPSRP.h"
#include "support/NodePeer.h"
#include "tests/hap/HexTestUtil.h"

using hk::test::FromHex;
using hk::test::Hex;
using hk::test::HexOf;
using hk::test::NodePeer;

namespace {

// Goes to both sides as the SRP identity. It is hashed into the verifier and into M1, so both must
// use the same bytes.
const std::string kUser = "Pair-Setup";

class SRPInterop : public ::testing::Test {
protected:
    // One peer object serves the whole suite, which is why it sits in a static member and not in
    // the fixture, built anew for each test.
    static void SetUpTestSuite() { peer = new NodePeer(HK_NODE_BINARY, HK_SRP_PEER_SCRIPT, HK_INTEROP_DIR); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so a peer that did not start is not
    // reported as a crypto mismatch.
    void SetUp() override { ASSERT_EQ(peer->error(), ""); }

    // Sends one request and returns the reply object. A missing reply or an "error" key is
    // recorded as a failure but does not stop the test; without an object the caller gets an empty
    // one, from which Str() reads "".
    static picojson::object Call(picojson::object req) {
        picojson::value v = peer->Call(req);
        EXPECT_TRUE(v.is<picojson::object>()) << "no answer from the peer";
        if (!v.is<picojson::object>()) return {};
        picojson::object o = v.get<picojson::object>();
        EXPECT_EQ(o.count("error"), 0u) << v.serialize();
        return o;
    }
    // A missing key or a value of another type gives "", so the caller's comparison fails instead
    // of picojson being asked for the wrong type.
    static std::string Str(const picojson::object& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : "";
    }
    static picojson::value S(const std::string& s) { return picojson::value(s); }

    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    }
    std::string RandomCode() {
        // Ten characters and the terminator. The modulos keep each group within its width: 7, 5
        // and 42 print as "007-05-042".
        char code[11];
        std::snprintf(code, sizeof code, "%03u-%02u-%03u", static_cast<unsigned>(rng() % 1000),
                      static_cast<unsigned>(rng() % 100), static_cast<unsigned>(rng() % 1000));
        return code;
    }
    std::string TheirVerifier(const std::vector<uint8_t>& salt, const std::string& code) {
        return Str(
            Call(
                {{"op", S("verifier")}, {"salt", S(HexOf(salt))}, {"user", S(kUser)}, {"password", S(code)}}),
            "v");
    }
    std::string OurVerifier(const std::vector<uint8_t>& salt, const std::string& code) {
        // 3072 bits are 384 bytes, printed at full width as 768 digits, leading zeros included.
        // The salt is passed without a length; callers here use 16 bytes.
        uint8_t v[384];
        EXPECT_TRUE(HAPSRPVerifier(salt.data(), kUser.data(), kUser.size(), code.data(), code.size(), v));
        return HexOf(v, 384);
    }

    static NodePeer* peer;
    // The fixed seed, with a new fixture for each test, gives a test the same inputs on each run,
    // whichever tests ran before it.
    std::mt19937 rng{20261217};
};
NodePeer* SRPInterop::peer = nullptr;

TEST_F(SRPInterop, VerifiersAreEqual) {
    std::vector<uint8_t> fixed(16, 0x11);
    std::string v = OurVerifier(fixed, "518-08-582");
    // Pins the first 8 bytes to a known value, so the test does not rest on the two sides agreeing
    // alone.
    EXPECT_EQ(v.substr(0, 16), "a7569b9bcb1b8cbd");
    EXPECT_EQ(TheirVerifier(fixed, "518-08-582"), v);
    for (int i = 0; i < 5; i++) {
        auto salt = Random(16);
        std::string code = RandomCode();
        EXPECT_EQ(TheirVerifier(salt, code), OurVerifier(salt, code)) << code;
    }
}

TEST_F(SRPInterop, VerifierWithLeadingZeroByteMatches) {
    std::vector<uint8_t> salt;
    std::string v;
    // About one verifier in 256 starts with a zero byte, so 5000 salts miss with a chance of
    // roughly 3 in a billion. Code that drops leading zeros would give a shorter number here and
    // differ.
    for (int i = 0; i < 5000; i++) {
        salt = Random(16);
        v = OurVerifier(salt, "101-48-005");
        if (v.compare(0, 2, "00") == 0) break;
    }
    ASSERT_EQ(v.substr(0, 2), "00") << "no salt found";
    EXPECT_EQ(TheirVerifier(salt, "101-48-005"), v);
}

TEST_F(SRPInterop, OurServerWithTheirClient) {
    auto salt = Random(16);
    std::string code = RandomCode();
    auto b = Random(32), a = Random(32);
    auto v = Hex(OurVerifier(salt, code));
    uint8_t B[384], K[64], M1[64], M2[64];
    ASSERT_TRUE(HAPSRPServerPublicKey(v.data(), b.data(), B));
    // The verifier, b and B stay those of the right code in both rounds; only the client's
    // password changes.
    for (bool wrongCode : {false, true}) {
        auto c = Call({{"op", S("client")},
                       {"salt", S(HexOf(salt))},
                       {"user", S(kUser)},
                       {"password", S(wrongCode ? "000-00-001" : code)},
                       {"a", S(HexOf(a))},
                       {"B", S(HexOf(B, 384))}});
        auto A = Hex(Str(c, "A"));
        // The calls below take A as a bare pointer, so its length must be checked first; a failed
        // Call() would leave it empty.
        ASSERT_EQ(A.size(), 384u);
        // Succeeds in the wrong-code round too: the server cannot tell from A alone. The keys
        // differ, and that shows only when the M1 proofs are compared.
        ASSERT_TRUE(HAPSRPServerSessionKey(A.data(), v.data(), b.data(), K));
        ASSERT_TRUE(HAPSRPProofM1(kUser.data(), kUser.size(), salt.data(), A.data(), B, K, M1));
        bool accepted = HAPConstantTimeEqual(M1, Hex(Str(c, "M1")).data(), 64);
        EXPECT_EQ(accepted, !wrongCode);
        if (!wrongCode) {
            EXPECT_EQ(HexOf(K, 64), Str(c, "K"));
            ASSERT_TRUE(HAPSRPProofM2(A.data(), M1, K, M2));
            EXPECT_EQ(HexOf(M2, 64), Str(c, "M2"));
        }
    }
}

TEST_F(SRPInterop, TheirServerWithOurClient) {
    auto salt = Random(16);
    std::string code = RandomCode();
    auto b = Random(32), a = Random(32);
    std::string v = OurVerifier(salt, code);
    // Both requests carry the same verifier and b, so the proof is checked against the B the
    // client was given.
    picojson::object base{
        {"salt", S(HexOf(salt))}, {"user", S(kUser)}, {"verifier", S(v)}, {"b", S(HexOf(b))}};
    auto req = base;
    req["op"] = S("serverB");
    auto B = Hex(Str(Call(req), "B"));
    ASSERT_EQ(B.size(), 384u);
    for (bool wrongCode : {false, true}) {
        std::string password = wrongCode ? "000-00-001" : code;
        uint8_t A[384], K[64], M1[64], M2[64];
        ASSERT_TRUE(HAPSRPClientPublicKey(a.data(), A));
        // A wrong password still yields a key, just not the server's, so the refusal has to come
        // from the peer's check of M1.
        ASSERT_TRUE(HAPSRPClientSessionKey(salt.data(), kUser.data(), kUser.size(), password.data(),
                                           password.size(), a.data(), B.data(), K));
        ASSERT_TRUE(HAPSRPProofM1(kUser.data(), kUser.size(), salt.data(), A, B.data(), K, M1));
        req = base;
        req["op"] = S("serverProof");
        req["A"] = S(HexOf(A, 384));
        req["M1"] = S(HexOf(M1, 64));
        auto answer = Call(req);
        // operator[] adds a null value when "ok" is absent, so the type is checked before
        // get<bool>().
        ASSERT_TRUE(answer["ok"].is<bool>());
        EXPECT_EQ(answer["ok"].get<bool>(), !wrongCode);
        if (!wrongCode) {
            EXPECT_EQ(Str(answer, "K"), HexOf(K, 64));
            ASSERT_TRUE(HAPSRPProofM2(A, M1, K, M2));
            EXPECT_EQ(Str(answer, "M2"), HexOf(M2, 64));
        }
    }
}

TEST_F(SRPInterop, HkdfSha512MatchesNode) {
    struct Case {
        size_t ikm, salt, info, length;
    } cases[] = {{32, 16, 10, 32}, {64, 0, 0, 64}, {33, 20, 30, 100}};
    for (const auto& c : cases) {
        auto ikm = Random(c.ikm), salt = Random(c.salt), info = Random(c.info);
        std::vector<uint8_t> ours(c.length);
        ASSERT_TRUE(HAPHKDF(HAPDigest::SHA512, ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                            info.size(), ours.data(), ours.size()));
        auto theirs = Call({{"op", S("hkdf")},
                            {"ikm", S(HexOf(ikm))},
                            {"salt", S(HexOf(salt))},
                            {"info", S(HexOf(info))},
                            {"length", picojson::value(static_cast<double>(c.length))}});
        EXPECT_EQ(Str(theirs, "okm"), HexOf(ours));
    }
}

}  // namespace
