/*
 * Gathers the client's JSON, text, number and thread helpers. The getters and text functions
 * forward to zk::plugin, so both sides follow the same rules. The answer helpers share one path:
 * ParseControllerText builds the tree, AnswerObject finds "ZQ" in it, and Member copies out the
 * wanted field. The number helpers check ranges before they convert or multiply.
 */
#include "wscommunicator/WsUtils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "utils/PluginUtils.h"
#include "utils/ThreadNumbering.h"
#include "wscommunicator/WsLog.h"

namespace zk::wscommunicator {

picojson::value ParseControllerText(const std::string& text) {
    picojson::value v;
    zk::utils::ParseJson(text, v, nullptr, true);
    return v;
}

bool IsValid(picojson::value value) { return zk::plugin::IsValid(std::move(value)); }
bool IsObject(picojson::value value) { return zk::plugin::IsObject(std::move(value)); }
bool IsArray(picojson::value value) { return zk::plugin::IsArray(std::move(value)); }
bool GetBool(picojson::value value, bool& out) { return zk::plugin::GetBool(std::move(value), out); }
bool GetDouble(picojson::value value, double& out) { return zk::plugin::GetDouble(std::move(value), out); }
bool GetInteger(picojson::value value, int& out) { return zk::plugin::GetInteger(std::move(value), out); }
bool GetUnsignedInteger(picojson::value value, unsigned int& out) {
    return zk::plugin::GetUnsignedInteger(std::move(value), out);
}
bool GetString(picojson::value value, std::string& out) {
    return zk::plugin::GetString(std::move(value), out);
}
bool GetArray(picojson::value value, picojson::array& out) {
    return zk::plugin::GetArray(std::move(value), out);
}
bool GetObject(picojson::value value, picojson::object& out) {
    return zk::plugin::GetObject(std::move(value), out);
}

namespace {
// The "ZQ" object of an answer, or null.
const picojson::value* AnswerObject(const picojson::value& root) {
    // The returned pointer refers into `root`, so the caller must keep that value alive and
    // unchanged while using it.
    if (!root.is<picojson::object>()) return nullptr;
    const auto& obj = root.get<picojson::object>();
    auto it = obj.find("ZQ");
    if (it == obj.end() || !it->second.is<picojson::object>()) return nullptr;
    return &it->second;
}

// `obj` must be an object, because get is called without a check; the callers pass only what
// AnswerObject found.
picojson::value Member(const picojson::value& obj, const char* key) {
    const auto& o = obj.get<picojson::object>();
    auto it = o.find(key);
    return it == o.end() ? picojson::value() : it->second;
}
}  // namespace

bool ParseResponse(const std::string& text, std::string& control, std::string& value, std::string& code) {
    picojson::value root = ParseControllerText(text);
    if (root.is<picojson::null>()) return false;
    const picojson::value* zq = AnswerObject(root);
    if (!zq) return false;
    // False does not mean untouched outputs: if only "Code" is missing, `control` and `value` have
    // already been written.
    if (!GetString(Member(*zq, "control"), control)) return false;
    if (!GetString(Member(*zq, "value"), value)) return false;
    return GetString(Member(*zq, "Code"), code);
}

bool GetJsonFromValueResponse(const std::string& value, picojson::value& out) {
    std::string text = value;
    // Turns {'a':1} into {"a":1}. Every single quote is replaced, including one inside a text.
    StrReplace(text, "'", "\"");
    picojson::value parsed = ParseControllerText(text);
    if (!parsed.is<picojson::null>()) out = std::move(parsed);
    return IsValid(out);
}

std::string GetResponseValue(const std::string& text, bool unescape) {
    std::string result;
    picojson::value root = ParseControllerText(text);
    const picojson::value* zq = AnswerObject(root);
    if (!zq) return result;
    // When there is no usable "value" the result stays empty, the same as for an answer without
    // "ZQ".
    GetString(Member(*zq, "value"), result);
    // Works on the text after JSON decoding, for payloads that were escaped twice:
    // {\"entries\":[]} becomes {"entries":[]}.
    if (unescape) StrReplace(result, "\\\"", "\"");
    return result;
}

std::string StrToUpper(std::string text) { return zk::plugin::StrToUpper(std::move(text)); }
std::string StrToLower(std::string text) { return zk::plugin::StrToLower(std::move(text)); }
void StrReplace(std::string& text, const std::string& from, const std::string& to) {
    zk::plugin::StrReplace(text, from, to);  // guards an empty `from`
}

uint64_t ThreadIndex(std::thread::id id) {
    // Never destroyed: threads may log while static destructors run.
    static zk::plugin::CThreadNumbering* numbering = new zk::plugin::CThreadNumbering();
    return numbering->NumberOf(id);
}

bool ParseByteCount(const char* text, size_t minimum, size_t maximum, size_t& out) {
    if (!text || !*text) return false;
    size_t value = 0;
    for (const char* p = text; *p; ++p) {
        // Signs, blanks and unit letters all fail here, so "+5" and "5k" are rejected, while
        // leading zeros pass.
        if (*p < '0' || *p > '9') return false;
        size_t digit = size_t(*p - '0');
        // Tested before the multiplication. With a maximum of 100 and 10 read so far, a next digit
        // 0 passes (10 is not above 100 / 10), but a 1 fails (10 is above 99 / 10, which is 9).
        if (value > (maximum - digit) / 10) return false;  // beyond the maximum, never overflowing
        value = value * 10 + digit;
    }
    // Only the finished number can be compared with the minimum: with a minimum of 10, "12" passes
    // through 1 on the way.
    if (value < minimum) return false;
    out = value;
    return true;
}

size_t NumberSetting(const char* name, size_t minimum, size_t maximum, size_t fallback, const char* unit) {
    const char* env = std::getenv(name);
    // Unset and empty count as no setting and log nothing; the error line is kept for text that
    // fails to parse.
    if (!env || !*env) return fallback;
    size_t value = 0;
    if (ParseByteCount(env, minimum, maximum, value)) return value;
    CLog::Instance()->e("WS", std::string(name) + " is not a number of " + unit + " from " +
                                  std::to_string(minimum) + " to " + std::to_string(maximum) + ", using " +
                                  std::to_string(fallback));
    return fallback;
}

bool IsSafeLoginText(const std::string& user, const std::string& token) {
    // The bytes are read as unsigned char: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fail the comparison. Empty texts pass.
    for (const std::string* s : {&user, &token})
        for (unsigned char c : *s)
            if (c < 0x20) return false;
    return true;
}

}  // namespace zk::wscommunicator

namespace zk::wscommunicator {

int32_t TruncateToInt32(double value) {
    // NaN has to be caught first, since it fails both comparisons below and would reach the cast,
    // which is undefined for it. Within the range -2.9 gives -2.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// `minimum` must not exceed `maximum`. With 0 to 100, 2.5 gives 3, 99.7 gives 100 and -4 gives 0.
std::optional<int32_t> RoundToInt32(double value, int32_t minimum, int32_t maximum) {
    if (std::isnan(value)) return std::nullopt;
    if (value <= static_cast<double>(minimum)) return minimum;
    if (value >= static_cast<double>(maximum)) return maximum;
    // Strictly inside two integers, so its rounding is too.
    return static_cast<int32_t>(std::round(value));
}

}  // namespace zk::wscommunicator
