#include "utils/base64.h"

#include <gtest/gtest.h>

namespace {

std::string Enc(const std::string& s) {
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
}
std::string Dec(const std::string& s) {
    auto v = base64_decode(s);
    return std::string(v.begin(), v.end());
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(Enc(plain), coded) << plain;
        EXPECT_EQ(Dec(coded), plain) << coded;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(Dec(Enc(all)), all);
}

TEST(Base64, LenientDecoding) {
    // Unpadded equals padded.
    EXPECT_EQ(Dec("Zm9vYg"), "foob");
    EXPECT_EQ(Dec("Zm9vYmE"), "fooba");
    // A blank ends the input: the complete group before it, plus its partial group.
    EXPECT_EQ(Dec("Zm9v YmFy"), "foo");
    EXPECT_EQ(Dec("Zm9vYm\nFy"), "foob");
    // A single trailing character gives nothing.
    EXPECT_EQ(Dec("Zm9vY"), "foo");
    EXPECT_EQ(Dec("=Zm9v"), "");
}

}  // namespace
