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
        {"a" + ae, 2, "a"},               // the first byte left out continues "ä"
        {"a" + ae, 3, "a" + ae},          // fits exactly
        {"ab" + euro, 4, "ab"},           // 2 of 3 bytes would fit
        {"ab" + euro, 3, "ab"},           // 1 of 3
        {"a" + emoji, 4, "a"},            // 3 of 4
        {"a" + emoji + "b", 5, "a" + emoji},
        {ae + ae, 1, ""},
        {"", 0, ""},
        // Malformed: never more than 3 bytes back.
        {"a\x80\x80\x80\x80\x80", 5, "a\x80"},
        {"ab\x80", 2, "a"},              // a stray continuation byte is taken for part of "b"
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

}  // namespace
