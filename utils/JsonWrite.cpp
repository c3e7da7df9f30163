#include "utils/JsonWrite.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zk::utils {

namespace {
// The length each byte takes in a JSON string: 1 as it is, 2 for a short
// escape, 6 for \u00xx. One table per slash rule.
using xEscapeLengths = std::array<uint8_t, 256>;
xEscapeLengths MakeEscapeLengths(JsonSlash slash) {
    xEscapeLengths t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == 0x7f ? 6 : 1;
    for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 2;
    if (slash == JsonSlash::kEscaped) t['/'] = 2;
    return t;
}

// Writes the escape of a byte that needs one at `p`; returns its end.
char* WriteEscape(unsigned char c, char* p) {
    *p++ = '\\';
    switch (c) {
        case '"': *p++ = '"'; return p;
        case '\\': *p++ = '\\'; return p;
        case '/': *p++ = '/'; return p;
        case '\b': *p++ = 'b'; return p;
        case '\f': *p++ = 'f'; return p;
        case '\n': *p++ = 'n'; return p;
        case '\r': *p++ = 'r'; return p;
        case '\t': *p++ = 't'; return p;
        default: break;
    }
    static const char kHex[] = "0123456789abcdef";
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 0xf];
    return p;
}

// picojson's "%.f" for a whole number below 2^53, without printf; -0 keeps
// picojson's own text ("-0").
bool AppendWholeNumber(std::string& out, double d) {
    if (!(std::fabs(d) < 9007199254740992.0) || d != std::trunc(d) || (d == 0 && std::signbit(d)))
        return false;
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d)).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
    return true;
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonSlash slash) {
    static const xEscapeLengths kEscaped = MakeEscapeLengths(JsonSlash::kEscaped);
    static const xEscapeLengths kPlain = MakeEscapeLengths(JsonSlash::kPlain);
    const xEscapeLengths& lengths = slash == JsonSlash::kEscaped ? kEscaped : kPlain;
    // The exact size first, then one write without growing.
    size_t size = 0;
    for (char c : text) size += lengths[static_cast<unsigned char>(c)];
    const size_t at = out.size();
    out.resize(at + size + 2);
    char* p = out.data() + at;
    *p++ = '"';
    if (size == text.size()) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    } else {
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (lengths[c] == 1)
                *p++ = ch;
            else
                p = WriteEscape(c, p);
        }
    }
    *p = '"';
}

void AppendJson(std::string& out, const picojson::value& value, JsonSlash slash) {
    if (value.is<std::string>()) {
        AppendJsonString(out, value.get<std::string>(), slash);
    } else if (value.is<picojson::array>()) {
        out += '[';
        bool first = true;
        for (const picojson::value& item : value.get<picojson::array>()) {
            if (!first) out += ',';
            first = false;
            AppendJson(out, item, slash);
        }
        out += ']';
    } else if (value.is<picojson::object>()) {
        AppendJson(out, value.get<picojson::object>(), slash);
    } else if (!(value.is<double>() && AppendWholeNumber(out, value.get<double>()))) {
        out += value.to_str();  // null, booleans and other numbers: picojson's own text
    }
}

void AppendJson(std::string& out, const picojson::object& object, JsonSlash slash) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, key, slash);
        out += ':';
        AppendJson(out, member, slash);
    }
    out += '}';
}

}  // namespace zk::utils
