#include "utils/Utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hap/api/HAPBuiltinHandlers.h"

namespace {

// One rule for texts (Utf8Truncate) and fixed buffers (HAPCopyUTF8Truncated,
// whose limit includes the terminating zero byte).
TEST(Utf8, CutsAtTheLastWholeCharacterWithinTheLimit) {
    const std::string ae = "\xC3\xA4", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a" + ae, 2, "a"},       // the first byte left out continues "ä"
        {"a" + ae, 3, "a" + ae},  // fits exactly
        {"ab" + euro, 4, "ab"},   // 2 of 3 bytes would fit
        {"ab" + euro, 3, "ab"},   // 1 of 3
        {"a" + emoji, 4, "a"},    // 3 of 4
        {"a" + emoji + "b", 5, "a" + emoji},
        {ae + ae, 1, ""},
        {"", 0, ""},
        // Malformed: never more than 3 bytes back.
        {"a\x80\x80\x80\x80\x80", 5, "a\x80"},
        {"ab\x80", 2, "a"},  // a stray continuation byte is taken for part of "b"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zk::utils::Utf8Truncate(c.in, c.max), c.out) << c.in.size() << " max " << c.max;
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        HAPCopyUTF8Truncated(c.in.c_str(), buf, c.max + 1);
        EXPECT_EQ(std::string(buf), c.out) << "fixed buffer, " << c.in.size() << " max " << c.max;
    }
    char one[1] = {'#'};
    HAPCopyUTF8Truncated("abc", one, sizeof one);
    EXPECT_EQ(one[0], '\0');
    HAPCopyUTF8Truncated(nullptr, one, sizeof one);
    EXPECT_EQ(one[0], '\0');
}

// Ill-formed sequences become U+FFFD, one per maximal subpart, then the cut
// applies to the valid text.
TEST(Utf8, ValidTextReplacesIllFormedSequencesThenCuts) {
    const std::string r = zk::utils::kUtf8Replacement, ue = "\xC3\xBC";
    const size_t all = std::string::npos;
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"", all, ""},
        {"K" + ue + "che", all, "K" + ue + "che"},
        {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", all, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},  // U+1F600, U+10FFFF
        {"\xFF\xFELamp", all, r + r + "Lamp"},
        {"\x80x", all, r + "x"},                   // a stray continuation byte
        {"\xC0\xAF", all, r + r},                  // overlong "/": C0 never starts a character
        {"\xE0\x80\xAF", all, r + r + r},          // overlong, 3 bytes
        {"\xED\xA0\x80", all, r + r + r},          // surrogate U+D800
        {"\xF4\x90\x80\x80", all, r + r + r + r},  // above U+10FFFF
        {"\xF5x", all, r + "x"},
        {"a\xE2\x82", all, "a" + r},  // ends inside a character: one replacement
        {"a\xE2\x82"
         "b",
         all, "a" + r + "b"},
        {"\xF0\x9F\x98" + ue, all, r + ue},
        {"\xFF\xFELamp", 6, r + r},  // cut after replacing, on whole characters
        {"\xFF\xFELamp", 5, r},
        {std::string(62, 'a') + "\xE2\x82\xAC", 63, std::string(62, 'a')},
        {std::string(62, 'a') + "\xFF", 63, std::string(62, 'a')},
    };
    for (const Case& c : cases) {
        const std::string out = zk::utils::Utf8Valid(c.in, c.max);
        EXPECT_EQ(out, c.out) << c.in.size() << " bytes, max " << c.max;
        EXPECT_TRUE(HAPUTF8IsValid(out.data(), out.size()));
        // The validity check and the repair agree.
        if (c.max == all) {
            EXPECT_EQ(HAPUTF8IsValid(c.in.data(), c.in.size()), c.in == c.out) << c.in.size();
        }
    }
    // 600 bytes of one two-byte character: 31 of them.
    std::string ues;
    for (int i = 0; i < 300; i++) ues += ue;
    EXPECT_EQ(zk::utils::Utf8Valid(ues, 63), ues.substr(0, 62));
}

}  // namespace
