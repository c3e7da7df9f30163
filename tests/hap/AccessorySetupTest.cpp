/*
 * Checks how setup codes, setup IDs, setup payloads, product data and the stored setup records are
 * built, parsed and refused. The first tests call the functions directly through small helpers
 * that turn literals into the API's fixed-size structs. The random generator is run both as it
 * stands and with a scripted draw source, which has to be removed again because it is shared with
 * later calls. The last test writes raw records into a key-value store in a temporary directory
 * and reads them back through the platform loaders.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "hap/api/HAP.h"
#include "hap/platform/HAPAccessorySetupInternal.h"
#include "support/TestRoot.h"
#include "tests/hap/HexTestUtil.h"

namespace {

// The struct starts zeroed and one byte is held back from the copy, so the text stays terminated
// even if it is longer than the field.
HAPSetupCode Code(const char* text) {
    HAPSetupCode c{};
    std::strncpy(c.stringValue, text, sizeof c.stringValue - 1);
    return c;
}
HAPSetupID Id(const char* text) {
    HAPSetupID id{};
    std::strncpy(id.stringValue, text, sizeof id.stringValue - 1);
    return id;
}

// The struct is filled with 'x' first, so an empty result shows that the function itself wrote a
// terminator at the front. strnlen keeps the read inside the field if there is no terminator.
std::string Payload(const char* code, const char* id, uint8_t flags, uint8_t category) {
    HAPSetupPayload p;
    std::memset(&p, 'x', sizeof p);
    HAPSetupCode c = Code(code);
    HAPSetupID i = Id(id);
    HAPAccessoryProductData pd{};
    HAPAccessorySetupGetSetupPayload(&p, &c, &i, nullptr, &pd, flags,
                                     static_cast<HAPAccessoryCategory>(category));
    return std::string(p.stringValue, strnlen(p.stringValue, sizeof p.stringValue));
}

TEST(AccessorySetup, PayloadVectors) {
    // The nine characters after the slashes are category * 2^31 + flags * 2^27 + the code's
    // digits, in base 36 padded with zeros; the setup ID follows. Here 4294967296 + 268435456 +
    // 51808582 = 4615211334, which is 24BRZUU.
    EXPECT_EQ(Payload("518-08-582", "7OSX", 2, 2), "X-HM://0024BRZUU7OSX");
    EXPECT_EQ(Payload("101-48-005", "ABCD", 2, 2), "X-HM://0023MZ2CLABCD");
    EXPECT_EQ(Payload("518-08-582", "7OSX", 2, 1), "X-HM://0014T7YVA7OSX");
    // The largest category a byte holds, with all four flag bits set, still fits in the nine
    // characters.
    EXPECT_EQ(Payload("999-99-999", "ZZZZ", 15, 255), "X-HM://070JE1M9RZZZZ");
}

TEST(AccessorySetup, InvalidInputGivesEmptyPayload) {
    // Cleared so that the name searched for below can only come from the calls of this test.
    hk::test::ClearLogFile();
    const struct {
        const char *code, *id;
        uint8_t flags;
    } bad[] = {{"51808582", "7OSX", 2},  {"518-08-58a", "7OSX", 2}, {"518-08-582", "7osx", 2},
               {"518-08-582", "7OS", 2}, {"518-08-582", "AB-1", 2}, {"518-08-582", "7OSX", 16}};
    // In turn: a code without dashes, a letter in the code, a lower-case ID, a short ID, an ID
    // with a dash, and flags of 16, one more than four bits hold.
    for (const auto& b : bad) EXPECT_EQ(Payload(b.code, b.id, b.flags, 2), "") << b.code << " " << b.id;
    EXPECT_NE(hk::test::ReadLogFile().find("HAPAccessorySetupGetSetupPayload"), std::string::npos);
}

TEST(AccessorySetup, GeneratedCodesAreWellFormedAndNeverTrivial) {
    for (int i = 0; i < 10000; i++) {
        HAPSetupCode c;
        HAPAccessorySetupGenerateRandomSetupCode(&c);
        ASSERT_TRUE(HAPSetupCodeIsValid(c.stringValue)) << c.stringValue;
        // Joins the digit groups at offsets 0, 4 and 7, skipping the dashes at 3 and 6:
        // "518-08-582" becomes "51808582".
        std::string digits =
            std::string(c.stringValue, 3) + std::string(c.stringValue + 4, 2) + (c.stringValue + 7);
        ASSERT_NE(digits, "12345678");
        ASSERT_NE(digits, "87654321");
        ASSERT_NE(digits, std::string(8, digits[0]));
    }
}

TEST(AccessorySetup, DrawsAreRejectedOrTurnedIntoCodes) {
    // The first two draws map to trivial codes and must be skipped, so one call uses up all three.
    std::deque<uint32_t> draws = {12345678u, 11111111u, 51808582u};
    HAPAccessorySetupSetDrawSourceForTests([&draws] {
        uint32_t d = draws.front();
        draws.pop_front();
        return d;
    });
    HAPSetupCode c;
    HAPAccessorySetupGenerateRandomSetupCode(&c);
    // The lambda refers to the local deque, so it must be uninstalled before this test returns.
    HAPAccessorySetupSetDrawSourceForTests(nullptr);
    EXPECT_STREQ(c.stringValue, "518-08-582");
    EXPECT_TRUE(draws.empty());
    // Draws past the last whole multiple of 10^8 would bias the low codes.
    EXPECT_FALSE(HAPAccessorySetupCodeFromDraw(4200000000u, &c));
    EXPECT_FALSE(HAPAccessorySetupCodeFromDraw(87654321u, &c));
    EXPECT_FALSE(HAPAccessorySetupCodeFromDraw(0u, &c));
    // The rule against repeated digits applies to the reduced value, not to the draw.
    EXPECT_FALSE(HAPAccessorySetupCodeFromDraw(999999999u, &c));  // 99999999 after the modulo
    // The draw is 4100000005, below the limit of 4200000000; modulo 10^8 it leaves 5, which is
    // padded to eight digits.
    ASSERT_TRUE(HAPAccessorySetupCodeFromDraw(4199999999u - 99999999u + 5u, &c));
    EXPECT_STREQ(c.stringValue, "000-00-005");
}

TEST(AccessorySetup, ProductData) {
    HAPAccessory acc{};
    HAPAccessoryProductData pd;
    acc.productData = "5d1e0b7a3c92f468";
    HAPAccessoryGetProductData(&acc, &pd);
    EXPECT_EQ(hk::test::HexOf(pd.bytes, 8), "5d1e0b7a3c92f468");
    acc.productData = "5D1E0B7A3C92F468";
    HAPAccessoryGetProductData(&acc, &pd);
    EXPECT_EQ(hk::test::HexOf(pd.bytes, 8), "5d1e0b7a3c92f468");
    // Null, 15 digits, 17 digits, a non-hex letter and a leading space. The buffer still holds the
    // good bytes before the first of them, so the zeros must be written by the call.
    for (const char* bad : {static_cast<const char*>(nullptr), "5d1e0b7a3c92f46", "5d1e0b7a3c92f4680",
                            "5d1e0b7a3c92f46g", " d1e0b7a3c92f468"}) {
        acc.productData = bad;
        HAPAccessoryGetProductData(&acc, &pd);
        EXPECT_EQ(hk::test::HexOf(pd.bytes, 8), "0000000000000000") << (bad ? bad : "null");
    }
}

TEST(AccessorySetup, VerifierOfASetupCode) {
    uint8_t salt[16], v[384];
    std::memset(salt, 0x11, sizeof salt);
    const char code[] = "518-08-582";
    // The code is hashed with its dashes and without its terminator, hence length 10. With a fixed
    // salt the verifier is repeatable, and its first 8 of 384 bytes are compared.
    HAP_srp_verifier(v, salt, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10,
                     reinterpret_cast<const uint8_t*>(code), 10);
    EXPECT_EQ(hk::test::HexOf(v, 8), "a7569b9bcb1b8cbd");
}

class SetupLoader : public ::testing::Test {
protected:
    void SetUp() override {
        HAPPlatformKeyValueStoreOptions o{dir.path().c_str()};
        ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&store, &o), 0);
        HAPPlatformAccessorySetupOptions so{&store};
        HAPPlatformAccessorySetupCreate(&setup, &so);
    }
    // Stores a raw record in domain 0x40, bypassing the loaders' checks, so that malformed records
    // can be planted.
    void Put(uint8_t key, const std::string& bytes) {
        ASSERT_EQ(HAPPlatformKeyValueStoreSet(&store, 0x40, key, bytes.data(), bytes.size()), 0);
    }
    // Declared before the store so that the directory is destroyed after it.
    hk::test::TempDir dir;
    HAPPlatformKeyValueStore store{};
    HAPPlatformAccessorySetup setup{};
};

TEST_F(SetupLoader, RecordsOfExactSizeAndForm) {
    HAPSetupInfo info;
    HAPSetupID id;
    HAPSetupCode code;
    EXPECT_FALSE(HAPPlatformAccessorySetupLoadSetupInfo(&setup, &info));
    // A setup info record is 400 bytes, a 16-byte salt followed by a 384-byte verifier; one byte
    // less or more is refused.
    for (size_t n : {399u, 401u}) {
        Put(0x10, std::string(n, 'S'));
        EXPECT_FALSE(HAPPlatformAccessorySetupLoadSetupInfo(&setup, &info)) << n;
    }
    Put(0x10, std::string(16, 's') + std::string(384, 'v'));
    ASSERT_TRUE(HAPPlatformAccessorySetupLoadSetupInfo(&setup, &info));
    EXPECT_EQ(info.salt[0], 's');
    EXPECT_EQ(info.verifier[383], 'v');

    // The explicit length 5 takes in the literal's terminator, which is part of the stored record.
    // This one has the right size but lower-case letters; the next has the right letters but no
    // terminator.
    Put(0x11, std::string("7osx", 5));
    EXPECT_FALSE(HAPPlatformAccessorySetupLoadSetupID(&setup, &id));
    Put(0x11, std::string("7OSX", 4));
    EXPECT_FALSE(HAPPlatformAccessorySetupLoadSetupID(&setup, &id));
    Put(0x11, std::string("7OSX", 5));
    ASSERT_TRUE(HAPPlatformAccessorySetupLoadSetupID(&setup, &id));
    EXPECT_STREQ(id.stringValue, "7OSX");

    Put(0x12, std::string("51808582", 9));
    EXPECT_FALSE(HAPPlatformAccessorySetupLoadSetupCode(&setup, &code));
    // Ten characters and the terminator make 11 bytes.
    Put(0x12, std::string("518-08-582", 11));
    ASSERT_TRUE(HAPPlatformAccessorySetupLoadSetupCode(&setup, &code));
    EXPECT_STREQ(code.stringValue, "518-08-582");
}

}  // namespace
