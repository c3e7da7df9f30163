// The bounded JSON parse: nesting of any kind stops at a fixed depth instead
// of overflowing the stack, a tree over its budget is refused, and a
// failure names the byte where the parser stopped.
#include "utils/JsonParse.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/PluginUtils.h"

namespace {

using zk::utils::JsonParseErrorText;
using zk::utils::kMaxJsonDepth;
using zk::utils::kUnlimitedJsonTree;
using zk::utils::ParseJsonBounded;
using zk::utils::xJsonParseFailure;

std::string Repeat(const std::string& piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(JsonParse, DeepNestingOfAnyKindStopsAtTheDepth) {
    const struct {
        const char* name;
        std::string text;
        size_t offset;  // just after the opener that passed the depth
    } rows[] = {
        // picojson's own context overflows the stack on the objects.
        {"objects", Repeat("{\"a\":", 5000000), 5 * kMaxJsonDepth + 1},
        {"arrays", Repeat("[", 5000000), kMaxJsonDepth + 1},
        {"mixed", Repeat("[{\"a\":", 2000000), 3 * kMaxJsonDepth + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        picojson::value v;
        xJsonParseFailure failure;
        EXPECT_FALSE(ParseJsonBounded(row.text, v, kUnlimitedJsonTree, &failure));
        EXPECT_STREQ(JsonParseErrorText(failure.reason), "nested too deeply");
        EXPECT_EQ(failure.offset, row.offset);
        // The project's one parse goes the same way.
        std::string err;
        EXPECT_FALSE(zk::utils::ParseJson(row.text, v, &err));
        EXPECT_EQ(err, "syntax error");
    }
}

TEST(JsonParse, TheDepthItselfIsAllowed) {
    for (const char* open : {"[", "{\"k\":"}) {
        SCOPED_TRACE(open);
        const std::string close = open[0] == '[' ? "]" : "}";
        std::string inner = Repeat(open, kMaxJsonDepth) + "1" + Repeat(close, kMaxJsonDepth);
        picojson::value v;
        EXPECT_TRUE(ParseJsonBounded(inner, v, kUnlimitedJsonTree));
        std::string deeper = std::string(open) + inner + close;
        EXPECT_FALSE(ParseJsonBounded(deeper, v, kUnlimitedJsonTree));
    }
}

TEST(JsonParse, FailuresNameTheirPlace) {
    const struct {
        std::string text;
        const char* reason;
        size_t offset;
    } rows[] = {
        {"\xff\xfe{\"controls\":", "syntax error", 0},
        {"{\"lastModified\":\"x\",", "syntax error", 20},
        {"{\"a\":[1,2,}", "syntax error", 10},
        {"{\"a\":1e400}", "number out of range", 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        picojson::value v;
        xJsonParseFailure failure;
        EXPECT_FALSE(ParseJsonBounded(row.text, v, kUnlimitedJsonTree, &failure));
        EXPECT_STREQ(JsonParseErrorText(failure.reason), row.reason);
        EXPECT_EQ(failure.offset, row.offset);
        // The project's one parse says the same.
        std::string err;
        EXPECT_FALSE(zk::utils::ParseJson(row.text, v, &err));
        EXPECT_EQ(err, row.reason);
    }
}

// `[{},{},...]` builds about thirty times its size: over a budget of twelve
// times it is refused part way; a real structure's tree fits that budget.
TEST(JsonParse, TreeOverTheBudgetIsRefused) {
    const std::string tiny = "[" + Repeat("{},", 300000) + "{}]";
    picojson::value v;
    xJsonParseFailure failure;
    EXPECT_FALSE(ParseJsonBounded(tiny, v, 12 * tiny.size(), &failure));
    EXPECT_STREQ(JsonParseErrorText(failure.reason), "too large when parsed");
    EXPECT_GT(failure.offset, 0u);
    EXPECT_LT(failure.offset, tiny.size());
    EXPECT_TRUE(ParseJsonBounded(tiny, v, kUnlimitedJsonTree));

    const std::string sample = zk::plugin::ReadFileToString(HK_FIXTURES_DIR "/structure-sample.json");
    ASSERT_FALSE(sample.empty());
    EXPECT_TRUE(ParseJsonBounded(sample, v, 12 * sample.size()));
    EXPECT_TRUE(v.is<picojson::object>());
}

}  // namespace
