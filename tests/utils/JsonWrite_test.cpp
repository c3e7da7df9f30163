// The direct JSON writer gives exactly picojson's compact bytes: stored
// files are compared and hashed as text.
#include "utils/JsonWrite.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Written(const picojson::value& v) {
    // The text already in the string shows that AppendJson adds to it; a writer that cleared it
    // would lose the first six characters of its own output here.
    std::string out = "prefix";
    zk::utils::AppendJson(out, v);
    return out.substr(6);
}

TEST(JsonWrite, EveryByteAndEveryKindAsPicojsonWritesIt) {
    std::string allBytes;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
    picojson::object record;
    record["name"] = picojson::value(
        "K\xc3\xbc"
        "che / \"Bad\" \\ Licht\n");
    record["aid"] = picojson::value("18446744073709551615");
    record["visible"] = picojson::value(true);
    record["hidden"] = picojson::value(false);
    record["controlType"] = picojson::value(3.0);
    record["nothing"] = picojson::value();
    record[""] = picojson::value(std::string());
    record["k/\x01"] = picojson::value(allBytes);
    picojson::array numbers;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as
    // 9007199254740992.
    for (double d : {0.0, -0.0, 1.0, -7.0, 0.1, 2.5, 1e300, -1e-300, 9007199254740991.0, 9007199254740993.0,
                     123456789012345678.0})
        numbers.emplace_back(d);
    record["numbers"] = picojson::value(numbers);
    picojson::array nested{picojson::value(picojson::object()), picojson::value(picojson::array()),
                           picojson::value(record)};
    const picojson::value rows[] = {
        picojson::value(allBytes),
        picojson::value(record),
        picojson::value(nested),
        picojson::value(picojson::array()),
        picojson::value(picojson::object()),
        picojson::value(),
        picojson::value(42.0),
    };
    for (const picojson::value& v : rows) {
        EXPECT_EQ(Written(v), v.serialize());
        // The plain form differs only in its slashes.
        std::string plain;
        zk::utils::AppendJson(plain, v, zk::utils::JsonSlash::kPlain);
        std::string expected = v.serialize();
        // The search starts again from the front after each removal, so no test text may hold a
        // backslash directly before a slash: the backslash's own escape would be eaten too.
        for (size_t at; (at = expected.find("\\/")) != std::string::npos;) expected.erase(at, 1);
        EXPECT_EQ(plain, expected);
    }
}

TEST(JsonWrite, AStringOnItsOwnIsQuotedAndEscaped) {
    std::string out;
    // The explicit length of 6 carries the zero byte into the string; without it the text would
    // end after "a/b".
    zk::utils::AppendJsonString(out, std::string("a/b\0c\x7f", 6));
    EXPECT_EQ(out, "\"a\\/b\\u0000c\\u007f\"");
}

}  // namespace
