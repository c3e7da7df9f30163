#pragma once
// A small JSON reader that keeps numbers as their text, so that 64-bit
// accessory and instance IDs stay exact, and the writers the server needs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hap {

struct JSONValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::string text;  // the number's digits as written, or the string
    std::vector<JSONValue> items;
    std::vector<std::pair<std::string, JSONValue>> members;

    const JSONValue* Find(const char* key) const;
};

// Whole-text parse with a nesting limit; false on any error.
bool JSONParse(const std::string& text, JSONValue* value);

// Exact readers of a number's text.
bool JSONNumberToUInt64(const std::string& text, uint64_t* value);
bool JSONNumberToInt64(const std::string& text, int64_t* value);
bool JSONNumberToDouble(const std::string& text, double* value);

// Writers.
void JSONAppendString(std::string* out, const char* text, size_t numBytes);
void JSONAppendString(std::string* out, const std::string& text);
// The shortest text that reads back as the same float; false for NaN and infinities.
bool JSONAppendFloat(std::string* out, float value);

// "aid.iid" as two exact unsigned 64-bit numbers.
bool ParseCharacteristicId(const std::string& text, uint64_t* aid, uint64_t* iid);

}  // namespace hap
