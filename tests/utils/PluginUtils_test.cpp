/*
 * Checks JSON parsing and typed reading, number conversion, text replacement and case change,
 * thread numbering and the clock. Most tests preset a target with a recognisable value, call one
 * helper and look at both the answer and the target. The thread test instead depends on a strict
 * order between two threads, kept by two atomic flags.
 */
#include "utils/PluginUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using namespace zk::plugin;

picojson::value Num(double d) { return picojson::value(d); }

TEST(PluginUtils, ParseJsonNeverThrows) {
    // Starts as true, so the null found after the failure proves that parsing reset it.
    picojson::value v(true);
    std::string err;
    // 1e400 is beyond the range of a double, which ends near 1.8e308; it must come back as a
    // failure with a message, not as an exception.
    EXPECT_FALSE(zk::utils::ParseJson("{\"a\":1e400}", v, &err));
    EXPECT_TRUE(v.is<picojson::null>());
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(zk::utils::ParseJson("{\"a\":", v));
    EXPECT_FALSE(zk::utils::ParseJson("", v));
    ASSERT_TRUE(zk::utils::ParseJson("{\"a\":[1,\"x\"]}", v));
    EXPECT_TRUE(v.is<picojson::object>());
}

TEST(PluginUtils, GettersKeepTargetOnWrongKind) {
    bool b = true;
    EXPECT_FALSE(GetBool(Num(1), b));
    EXPECT_TRUE(b);
    std::string s = "keep";
    EXPECT_FALSE(GetString(Num(1), s));
    EXPECT_EQ(s, "keep");
    double d = 7;
    EXPECT_FALSE(GetDouble(picojson::value("1"), d));
    EXPECT_EQ(d, 7);
    picojson::array a{Num(1)};
    EXPECT_FALSE(GetArray(picojson::value(picojson::object{}), a));
    EXPECT_EQ(a.size(), 1u);
    picojson::object o;
    EXPECT_FALSE(GetObject(picojson::value(picojson::array{}), o));
    // Only the presence of a value counts here, not its truth: null is invalid while false is
    // valid.
    EXPECT_FALSE(IsValid(picojson::value()));
    EXPECT_TRUE(IsValid(picojson::value(false)));
}

TEST(PluginUtils, GetStringSerialisesObjectsWithEscapedSlash) {
    picojson::object o;
    o["u"] = picojson::value("a/b");
    std::string s;
    ASSERT_TRUE(GetString(picojson::value(o), s));
    EXPECT_EQ(s, "{\"u\":\"a\\/b\"}");
}

TEST(PluginUtils, IntegerConversions) {
    // Fractions are cut toward zero and values out of range stop at the nearest limit: -2.9 gives
    // -2 signed and 0 unsigned, 1e12 gives both maxima.
    const struct {
        double in;
        int32_t asInt;
        uint32_t asUnsigned;
    } cases[] = {
        {2.9, 2, 2},
        {-2.9, -2, 0},
        {-1, -1, 0},
        {1e12, std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
        {-1e12, std::numeric_limits<int32_t>::min(), 0},
        {4294967295.0, std::numeric_limits<int32_t>::max(), 4294967295u},
    };
    for (const auto& c : cases) {
        // 99 is not an expected result, so a target left untouched is noticed.
        int32_t i = 99;
        uint32_t u = 99;
        EXPECT_TRUE(GetInteger(Num(c.in), i));
        EXPECT_TRUE(GetUnsignedInteger(Num(c.in), u));
        EXPECT_EQ(i, c.asInt) << c.in;
        EXPECT_EQ(u, c.asUnsigned) << c.in;
    }
}

TEST(PluginUtils, TextHelpers) {
    // The replacement contains the searched text. The search must go on behind what it inserted,
    // or it would never end.
    std::string t = "aaa";
    StrReplace(t, "a", "aa");
    EXPECT_EQ(t, "aaaaaa");
    // These are a backslash and a letter, two characters each, which become one control character.
    std::string post = "line1\\nline2\\r";
    StrReplace(post, "\\n", "\n");
    StrReplace(post, "\\r", "\r");
    EXPECT_EQ(post, "line1\nline2\r");
    // Only ASCII letters change case; the bytes of "ß" and "Ä" pass through in both directions.
    EXPECT_EQ(StrToUpper("straße Äb"), "STRAßE ÄB");
    EXPECT_EQ(StrToLower("ÄB Cd"), "Äb cd");
}

TEST(PluginUtils, ThreadIndexFollowsFirstUse) {
    // Asking here first gives this thread its number before the two below, so theirs are higher.
    uint64_t mine = ThreadIndex(std::this_thread::get_id());
    uint64_t a = 0, b = 0;
    std::atomic<bool> firstAsked{false}, done{false};
    // Both threads stay alive, so their identifiers differ.
    std::thread t1([&] {
        a = ThreadIndex(std::this_thread::get_id());
        firstAsked = true;
        while (!done) std::this_thread::yield();
    });
    std::thread t2([&] {
        while (!firstAsked) std::this_thread::yield();
        b = ThreadIndex(std::this_thread::get_id());
    });
    // The second thread is joined before the first may end. An ended thread's identifier can be
    // reused, and the second would then get the first one's number.
    t2.join();
    done = true;
    t1.join();
    EXPECT_LT(mine, a);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(ThreadIndex(std::this_thread::get_id()), mine);
}

TEST(PluginUtils, EpochSecondIsNow) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_NEAR(static_cast<double>(GetEpochSecond()), static_cast<double>(now), 2.0);
}

}  // namespace
