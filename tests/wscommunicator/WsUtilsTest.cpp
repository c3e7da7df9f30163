/*
 * Pins down the helpers that turn the controller's JSON and settings into C++ values. The tests
 * run from single getters over whole answers to strings, login texts, thread numbers, number
 * conversion and environment settings. Most are tables of input and expected result. Outputs are
 * preset with a marker such as 77 or "keep", so a helper that writes on failure, or reports
 * success without writing, shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/WsFakeControllerGlue.h"
#include "wscommunicator/CPJson.h"
#include "wscommunicator/WsUtils.h"

namespace ws = zk::wscommunicator;

namespace {
// A literal that does not parse is reported with its text, but the test goes on with whatever
// value came out.
picojson::value J(const std::string& text) {
    picojson::value v;
    std::string err = picojson::parse(v, text);
    EXPECT_TRUE(err.empty()) << text;
    return v;
}
}  // namespace

TEST(WsGetters, IntegersTruncateTowardZeroAndClamp) {
    struct {
        const char* json;
        int expected;
    } cases[] = {{"3.9", 3}, {"-3.9", -3}, {"1e10", 2147483647}, {"-1e10", -2147483647 - 1}, {"0", 0}};
    // Both getters have to agree: 3.9 gives 3, -3.9 gives -3, and 1e10 stops at the largest int
    // instead of wrapping.
    for (const auto& c : cases) {
        int out = 77;
        EXPECT_TRUE(ws::GetInteger(J(c.json), out)) << c.json;
        EXPECT_EQ(out, c.expected) << c.json;
        int viaRef = 77;
        picojson::value v = J(c.json);
        EXPECT_TRUE(zk::CPJson::PJsonGetInt(v, viaRef));
        EXPECT_EQ(viaRef, c.expected) << c.json;
    }
    unsigned u = 5;
    EXPECT_TRUE(ws::GetUnsignedInteger(J("-1"), u));
    // A negative number stops at 0 here; wrapping would give a huge positive one.
    EXPECT_EQ(u, 0u);
    short s = 0;
    picojson::value big = J("40000");
    EXPECT_TRUE(zk::CPJson::PJsonGetInt16(big, s));
    // The 16-bit getter wraps where the int getter clamps: 40000 - 65536 = -25536.
    EXPECT_EQ(s, -25536);
}

TEST(WsGetters, OtherKindsFailAndKeepTheOutput) {
    // Nothing is converted between kinds, so even the text "12" is no number.
    for (const char* json : {"\"12\"", "true", "null", "[1]", "{}"}) {
        int i = 42;
        EXPECT_FALSE(ws::GetInteger(J(json), i)) << json;
        EXPECT_EQ(i, 42);
        double d = 1.5;
        picojson::value v = J(json);
        EXPECT_FALSE(PJsonGetDouble(v, d)) << json;
        EXPECT_EQ(d, 1.5);
    }
    // An object is left out on purpose of this list, since GetString accepts it and returns its
    // serialised text.
    for (const char* json : {"[\"a\"]", "12", "false", "null"}) {
        std::string out = "keep";
        EXPECT_FALSE(ws::GetString(J(json), out)) << json;
        EXPECT_EQ(out, "keep");
        picojson::value v = J(json);
        EXPECT_FALSE(zk::CPJson::PJsonGetString(v, out));
        EXPECT_EQ(out, "keep");
    }
    // Starts as true so that a getter writing false on failure would be caught.
    bool b = true;
    EXPECT_FALSE(ws::GetBool(J("1"), b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(ws::IsValid(J("null")));
    EXPECT_TRUE(ws::IsObject(J("{}")));
    EXPECT_TRUE(ws::IsArray(J("[]")));
}

TEST(WsGetters, ObjectsSerialiseCompactlyAndReplaceEarlierMembers) {
    std::string out;
    EXPECT_TRUE(ws::GetString(J("{ \"p\" : \"a/b\" }"), out));
    // The blanks are gone and picojson writes the slash as \/, so texts compared with such output
    // need the escaped form.
    EXPECT_EQ(out, "{\"p\":\"a\\/b\"}");
    picojson::object obj;
    obj["old"] = picojson::value(1.0);
    EXPECT_TRUE(ws::GetObject(J("{\"new\":2}"), obj));
    // Size 1 shows that the output is replaced, not merged with what it held.
    ASSERT_EQ(obj.size(), 1u);
    EXPECT_EQ(obj.count("new"), 1u);
    picojson::value v = J("{\"x\":3}");
    // Put back, so that the second getter also has an old member to remove.
    obj["old"] = picojson::value(1.0);
    EXPECT_TRUE(zk::CPJson::PJsonGetObject(v, obj));
    EXPECT_EQ(obj.count("old"), 0u);
}

TEST(WsAnswers, ParseResponseFillsOutputsInOrder) {
    // The numeric Code makes the call fail, yet control and value were already written. A caller
    // must not take false to mean that its outputs are unchanged.
    std::string control, value, code = "untouched";
    EXPECT_FALSE(
        ws::ParseResponse(R"({"ZQ":{"control":"dev/x","value":"1","Code":200}})", control, value, code));
    EXPECT_EQ(control, "dev/x");
    EXPECT_EQ(value, "1");
    EXPECT_EQ(code, "untouched");

    // With Code as text the call succeeds, and a value that is an object arrives as its compact
    // JSON text.
    EXPECT_TRUE(ws::ParseResponse(R"({"ZQ":{"control":"c","value":{"u":"a/b"},"Code":"200"}})", control,
                                  value, code));
    EXPECT_EQ(value, "{\"u\":\"a\\/b\"}");
    EXPECT_EQ(code, "200");
}

TEST(WsAnswers, AnswersWithoutAnAnswerObjectGiveNothing) {
    // 1e999 overflows a double, for which picojson throws instead of returning an error text; the
    // helpers must turn that into a plain failure. The other rows lack a "ZQ" object at the top
    // level.
    for (const char* text : {R"({"XY":{"control":"c","value":"v","Code":"200"}})", R"({"ZQ":"text"})",
                             R"([{"ZQ":{"control":"c","value":"v","Code":"200"}}])", "", "   ", "1e999",
                             R"({"ZQ":{"control":"c","value":1e999,"Code":"200"}})", "-1e999"}) {
        std::string control = "c0", value = "v0", code = "k0";
        EXPECT_FALSE(ws::ParseResponse(text, control, value, code)) << text;
        EXPECT_EQ(code, "k0") << text;
        EXPECT_EQ(ws::GetResponseValue(text, true), "") << text;
    }
}

TEST(WsAnswers, ValueResponseIsReadLeniently) {
    picojson::value out;
    // The controller's value text uses single quotes, which strict JSON does not allow.
    EXPECT_TRUE(ws::GetJsonFromValueResponse("{'snr':'AA','version':'12.1.5.17'}", out));
    EXPECT_EQ(out.get("version").to_str(), "12.1.5.17");

    // An apostrophe inside a text ends it early; what was read stays.
    picojson::value cut;
    EXPECT_TRUE(ws::GetJsonFromValueResponse("{'a':'x','b':'it's'}", cut));
    EXPECT_EQ(cut.serialize(), "{\"a\":\"x\",\"b\":\"it\"}");

    picojson::value partial;
    // A cut-off array still counts as read: both elements are kept, and serialising closes the
    // bracket again.
    EXPECT_TRUE(ws::GetJsonFromValueResponse("[1,2", partial));
    EXPECT_EQ(partial.serialize(), "[1,2]");

    picojson::value keep(7.0);
    EXPECT_TRUE(ws::GetJsonFromValueResponse("   ", keep));  // blank: `out` unchanged and still valid
    EXPECT_EQ(keep.get<double>(), 7.0);
    picojson::value null;
    EXPECT_FALSE(ws::GetJsonFromValueResponse("", null));
    for (const char* huge : {"{'v':1e999}", "-1e999", "[1e999]"}) {
        picojson::value none;
        EXPECT_FALSE(ws::GetJsonFromValueResponse(huge, none)) << huge;
    }
}

TEST(WsAnswers, ResponseValueUnescapesQuotesOnRequest) {
    // The literal is raw, so the JSON text holds three backslashes before each inner quote.
    // Parsing leaves one backslash and the quote, which is what the call with false returns; true
    // removes that backslash as well.
    const std::string text = R"({"ZQ":{"control":"c","value":"{\\\"a\\\":1}","Code":"200"}})";
    EXPECT_EQ(ws::GetResponseValue(text, false), "{\\\"a\\\":1}");
    EXPECT_EQ(ws::GetResponseValue(text, true), "{\"a\":1}");
}

TEST(WsStrings, ReplaceAndCase) {
    std::string t = "aaa";
    // The replacement contains the searched text, so inserted text must not be searched again:
    // three letters become six and the call ends.
    ws::StrReplace(t, "a", "aa");
    EXPECT_EQ(t, "aaaaaa");
    std::string u = "abc";
    // An empty search text would match at every position; it has to leave the string alone.
    ws::StrReplace(u, "", "x");
    EXPECT_EQ(u, "abc");
    // Only ASCII letters change. The bytes of ü and ß pass through, which keeps the UTF-8 intact.
    EXPECT_EQ(ws::StrToUpper("grüße z"), "GRüßE Z");
    EXPECT_EQ(ws::StrToLower("ÄÖÜ AZ"), "ÄÖÜ az");
}

TEST(WsLoginText, ControlCharactersAreRefused) {
    // Bytes below 0x20 are refused, 0x7f is not. The row with a NUL gives its length, as the
    // literal would otherwise end there, and "\x1f" is split from "b" because b would be read as
    // another hex digit.
    struct {
        std::string text;
        bool safe;
    } cases[] = {{"admin", true},
                 {"a/b/c", true},
                 {"p@ss word!", true},
                 {"", true},
                 {"a\nb", false},
                 {"a\rb", false},
                 {"a\tb", false},
                 {std::string("a\0b", 3), false},
                 {"a\x1f"
                  "b",
                  false},
                 {"\x7f", true}};
    // Each text is tried in both positions, so neither argument can go unchecked.
    for (const auto& c : cases) {
        EXPECT_EQ(ws::IsSafeLoginText(c.text, "token"), c.safe) << c.text;
        EXPECT_EQ(ws::IsSafeLoginText("user", c.text), c.safe) << c.text;
    }
}

TEST(WsThreadIndex, NewThreadGetsNewNumberAndKeepsIt) {
    uint64_t mine = ws::ThreadIndex(std::this_thread::get_id());
    EXPECT_EQ(ws::ThreadIndex(std::this_thread::get_id()), mine);
    uint64_t other = mine;
    // The join comes before the comparison, so the other thread's write to `other` is complete and
    // visible.
    std::thread([&] { other = ws::ThreadIndex(std::this_thread::get_id()); }).join();
    EXPECT_NE(other, mine);
}

TEST(WsNumberConversion, TruncateAndRoundNeverLeaveTheRange) {
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct {
        double value;
        int32_t truncated;
    } truncations[] = {{2.9, 2},           {-2.9, -2},       {nan, 0},         {1e10, INT32_MAX},
                       {-1e10, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN}};
    for (const auto& c : truncations) EXPECT_EQ(ws::TruncateToInt32(c.value), c.truncated) << c.value;

    // Rounding goes half away from zero and then into the limits: 42.5 gives 43, -42.5 gives -43,
    // 260 with a maximum of 100 gives 100. NaN has no nearest number and gives nullopt, whereas
    // truncation above turns it into 0.
    struct {
        double value;
        int32_t minimum, maximum;
        std::optional<int32_t> rounded;
    } roundings[] = {
        {42.5, 0, 100, 43},
        {-42.5, -90, 0, -43},
        {42.4999, 0, 100, 42},
        {260.0, 0, 100, 100},
        {-0.5, 0, 100, 0},
        {-1.0, 0, 100, 0},
        {1e10, 0, 100, 100},
        {-1e10, -90, 0, -90},
        {inf, 0, 100, 100},
        {-inf, 0, 100, 0},
        {nan, 0, 100, std::nullopt},
        {1e10, INT32_MIN, INT32_MAX, INT32_MAX},
        {-2147483648.4, INT32_MIN, INT32_MAX, INT32_MIN},
    };
    for (const auto& c : roundings)
        EXPECT_EQ(ws::RoundToInt32(c.value, c.minimum, c.maximum), c.rounded) << c.value;
    // Without limits the whole int32 range applies; 2147483647.4 rounds down to its upper end.
    EXPECT_EQ(ws::RoundToInt32(2147483647.4), INT32_MAX);
}

TEST(WsByteSetting, DecimalBytesWithinTheRange) {
    // Both limits are inclusive: 65536 and 16777216 pass, one less or one more fails. Signs,
    // blanks and unit letters are refused, and a number too long for size_t must fail instead of
    // wrapping into the range.
    const struct {
        const char* text;
        bool ok;
        size_t value;
    } rows[] = {
        {"65536", true, 65536},
        {"16777216", true, 16777216},
        {"1048576", true, 1048576},
        {"65535", false, 0},
        {"", false, 0},
        {"16M", false, 0},
        {"-1", false, 0},
        {" 70000", false, 0},
        {"99999999999999999999999", false, 0},
        {"16777217", false, 0},  // over the maximum given below
    };
    for (const auto& row : rows) {
        size_t out = 7;
        EXPECT_EQ(ws::ParseByteCount(row.text, 65536, 1048576 * 16, out), row.ok) << row.text;
        // On failure the preset 7 has to survive.
        EXPECT_EQ(out, row.ok ? row.value : 7u) << row.text;
    }
}

// The settings read from the environment: unset keeps the default quietly,
// a valid value is taken, anything else keeps the default with a line that
// names the setting.
TEST(WsNumberSetting, ValidValueTakenElseTheDefaultWithALine) {
    const char* name = "HKPLUGIN_TEST_NUMBER_SETTING";
    const struct {
        const char* text;  // null: unset
        size_t value;
        // True where an error line is expected. An empty text counts as unset and stays quiet.
        bool line;
    } rows[] = {
        {nullptr, 15, false}, {"", 15, false},    {"30", 30, false}, {"1", 1, false},  {"3600", 3600, false},
        {"0", 15, true},      {"3601", 15, true}, {"5s", 15, true},  {"-5", 15, true}, {" 5", 15, true},
    };
    hk::test::CCapturingLogger logger;
    ws::CLog::Instance()->SetRemoteLogger(&logger);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(unset)");
        // Drops the line of the previous row, so the count below belongs to this row alone.
        logger.Clear();
        if (row.text)
            setenv(name, row.text, 1);
        else
            unsetenv(name);
        EXPECT_EQ(ws::NumberSetting(name, 1, 3600, 15, "seconds"), row.value);
        auto errors = logger.Errors();
        if (row.line) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], std::string(name) + " is not a number of seconds from 1 to 3600, using 15");
        } else {
            EXPECT_TRUE(errors.empty()) << errors[0];
        }
    }
    // Environment and logger outlive the test, so both are put back for whatever runs next in the
    // process.
    unsetenv(name);
    ws::CLog::Instance()->SetRemoteLogger(nullptr);
}
