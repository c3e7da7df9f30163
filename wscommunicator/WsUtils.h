#pragma once
// Free helpers of the controller client: JSON getters (same kind rules as the
// host-link getters, to which they delegate), the controller's answer
// helpers, text helpers, thread numbering and the login-text check.
//
// Do not pull both zk::wscommunicator and zk::plugin into one scope with
// `using namespace`: their getters share names.
#include <picojson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zk::wscommunicator {

// Non-throwing parse of controller text. Keeps picojson's partial result on a
// syntax error (the answer helpers rely on it); a number out of range or an
// allocation that failed gives null. `out` is written only on return.
picojson::value ParseControllerText(const std::string& text);

bool IsValid(picojson::value value);
bool IsObject(picojson::value value);
bool IsArray(picojson::value value);
bool GetBool(picojson::value value, bool& out);
bool GetDouble(picojson::value value, double& out);
bool GetInteger(picojson::value value, int& out);
bool GetUnsignedInteger(picojson::value value, unsigned int& out);
bool GetString(picojson::value value, std::string& out);
bool GetArray(picojson::value value, picojson::array& out);
bool GetObject(picojson::value value, picojson::object& out);

// Reads "ZQ"/"control", "value" and "Code" in that order; outputs are written
// only by successful steps.
bool ParseResponse(const std::string& text, std::string& control, std::string& value, std::string& code);
// Parses an answer's single-quoted JSON payload into `out`.
bool GetJsonFromValueResponse(const std::string& value, picojson::value& out);
// "ZQ"/"value" as text; `unescape` turns \" into ".
std::string GetResponseValue(const std::string& text, bool unescape);

std::string StrToUpper(std::string text);
std::string StrToLower(std::string text);
void StrReplace(std::string& text, const std::string& from, const std::string& to);

// A double truncated toward zero to int32 without undefined behaviour:
// NaN gives 0, values beyond the range (infinities too) the nearest limit.
int32_t TruncateToInt32(double value);
// The rounding form: half away from zero, brought into [minimum, maximum]
// before the conversion (values beyond it, infinities too, give the nearer
// end), so never undefined; NaN gives no value, so that a caller keeps what
// it had.
std::optional<int32_t> RoundToInt32(double value, int32_t minimum = INT32_MIN, int32_t maximum = INT32_MAX);

// A setting's byte count: decimal digits only, from `minimum` to `maximum`.
// `out` is written only on success.
bool ParseByteCount(const char* text, size_t minimum, size_t maximum, size_t& out);
// A number setting from the environment, read by ParseByteCount's rules:
// unset or empty gives `fallback`; an invalid value gives `fallback` and an
// error line naming the setting, its range in `unit` and the value used.
size_t NumberSetting(const char* name, size_t minimum, size_t maximum, size_t fallback, const char* unit);

// The client's own thread numbering (separate from the plugin log's); 99 on failure.
uint64_t ThreadIndex(std::thread::id id);

// True when neither text holds a byte below 0x20: such bytes could splice a
// second command into the login line.
bool IsSafeLoginText(const std::string& user, const std::string& token);

}  // namespace zk::wscommunicator
