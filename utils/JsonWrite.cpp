#include "utils/JsonWrite.h"

namespace zk::utils {

namespace {
bool NeedsEscape(unsigned char c, JsonSlash slash) {
    return c < 0x20 || c == '"' || c == '\\' || (c == '/' && slash == JsonSlash::kEscaped) || c == 0x7f;
}

// The escape of a byte that needs one.
const char* EscapeOf(unsigned char c, char (&buf)[7]) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '/': return "\\/";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    static const char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = '0';
    buf[3] = '0';
    buf[4] = kHex[c >> 4];
    buf[5] = kHex[c & 0xf];
    buf[6] = '\0';
    return buf;
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonSlash slash) {
    out += '"';
    // Runs of plain bytes go in one append.
    size_t plain = 0;
    char buf[7];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!NeedsEscape(c, slash)) continue;
        out.append(text.data() + plain, i - plain);
        out += EscapeOf(c, buf);
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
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
    } else {
        out += value.to_str();  // null, booleans and numbers: picojson's own text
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
