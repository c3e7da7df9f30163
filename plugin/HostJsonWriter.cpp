#include "plugin/HostJsonWriter.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

namespace zk::plugin {

namespace {

void WriteString(const std::string& s, std::string& out) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c & 0xff);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void WriteNumber(double d, std::string& out) {
    char buf[64];
    double integral = 0;
    bool whole = std::fabs(d) < 9007199254740992.0 && std::modf(d, &integral) == 0;
    std::snprintf(buf, sizeof buf, whole ? "%.f" : "%.17g", d);
    out += buf;
}

void Write(const picojson::value& v, std::string& out) {
    if (v.is<picojson::null>()) {
        out += "null";
    } else if (v.is<bool>()) {
        out += v.get<bool>() ? "true" : "false";
    } else if (v.is<double>()) {
        WriteNumber(v.get<double>(), out);
    } else if (v.is<std::string>()) {
        WriteString(v.get<std::string>(), out);
    } else if (v.is<picojson::array>()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.get<picojson::array>()) {
            if (!first) out += ',';
            first = false;
            Write(e, out);
        }
        out += ']';
    } else if (v.is<picojson::object>()) {
        out += '{';
        bool first = true;
        for (const auto& [key, e] : v.get<picojson::object>()) {
            if (!first) out += ',';
            first = false;
            WriteString(key, out);
            out += ':';
            Write(e, out);
        }
        out += '}';
    }
}

}  // namespace

std::string WriteHostJson(const picojson::value& value) {
    std::string out;
    Write(value, out);
    return out;
}

picojson::value JsonNumber(double number) {
    if (std::isnan(number)) return picojson::value(0.0);
    if (std::isinf(number)) return picojson::value(number > 0 ? DBL_MAX : -DBL_MAX);
    return picojson::value(number);
}

}  // namespace zk::plugin

namespace zk::plugin {

picojson::value MemberOf(const picojson::value& value, const std::string& key) {
    if (!value.is<picojson::object>()) return picojson::value();
    const auto& obj = value.get<picojson::object>();
    auto it = obj.find(key);
    return it == obj.end() ? picojson::value() : it->second;
}

}  // namespace zk::plugin
