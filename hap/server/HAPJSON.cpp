/*
 * Parses a JSON text into a tree of JSONValue by recursive descent, and appends strings and floats
 * in JSON form to a caller's buffer. One Reader walks the text with a single cursor; a false from
 * its value, string or number steps ends the parse, and what was filled by then is of no use.
 * Numbers are checked for grammar but kept as text, and the caller later picks the conversion that
 * suits the field. Those conversions are strict about range, so a value that does not fit is
 * refused instead of rounded or wrapped.
 */
#include "hap/server/HAPJSON.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/Utf8.h"

namespace hap {

namespace {
// The outermost value has depth 0, so 17 nested levels pass and the 18th is refused. Value calls
// itself once per level, and this limit bounds the stack it can use.
constexpr int kMaxDepth = 16;

struct Reader {
    const std::string& s;
    size_t i = 0;

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    }
    // Moves the cursor only on a match, so Value can try one word after another from the same
    // place. What follows the word is left to the caller: "truex" matches here and then fails
    // where a comma, a bracket or the end is due.
    bool Literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    static void AppendUtf8(std::string* out, uint32_t cp) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | cp >> 6);
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | cp >> 12);
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | cp >> 18);
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool Hex4(uint32_t* v) {
        // The cursor never passes s.size(), so the subtraction cannot wrap.
        if (s.size() - i < 4) return false;
        *v = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            *v = *v << 4 | static_cast<uint32_t>(d);
        }
        return true;
    }
    // Appends the decoded text to `out`, so callers pass an empty string. A text that ends before
    // the closing quote is an error.
    bool String(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        i++;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and fail this test. They are copied through as they are.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!Hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo;
                        if (!Literal("\\u") || !Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool Number(std::string* out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
        // "0" and "-0.5" pass; "-" has no digit and "01" has a leading zero, so both fail.
        if (i == digits || (s[digits] == '0' && i - digits > 1)) return false;
        if (i < s.size() && s[i] == '.') {
            size_t f = ++i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
            if (i == f) return false;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            size_t e = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
            if (i == e) return false;
        }
        out->assign(s, start, i - start);
        return true;
    }
    // Expects a fresh `v`, since members and items are appended to what it holds. On success the
    // cursor stands just after the value, with trailing space unread.
    bool Value(JSONValue* v, int depth) {
        if (depth > kMaxDepth) return false;
        Space();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{') {
            v->kind = JSONValue::Kind::Object;
            i++;
            Space();
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                // After a comma another key must come, so {"a":1,} fails in String at the brace.
                Space();
                std::pair<std::string, JSONValue> m;
                if (!String(&m.first)) return false;
                Space();
                if (i >= s.size() || s[i++] != ':') return false;
                if (!Value(&m.second, depth + 1)) return false;
                v->members.push_back(std::move(m));
                Space();
                if (i >= s.size()) return false;
                if (s[i] == ',') {
                    i++;
                    continue;
                }
                if (s[i] == '}') return ++i, true;
                return false;
            }
        }
        if (c == '[') {
            v->kind = JSONValue::Kind::Array;
            i++;
            Space();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                JSONValue item;
                if (!Value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                Space();
                if (i >= s.size()) return false;
                if (s[i] == ',') {
                    i++;
                    continue;
                }
                if (s[i] == ']') return ++i, true;
                return false;
            }
        }
        if (c == '"') {
            v->kind = JSONValue::Kind::String;
            return String(&v->text);
        }
        if (Literal("true")) return v->kind = JSONValue::Kind::Bool, v->boolean = true, true;
        if (Literal("false")) return v->kind = JSONValue::Kind::Bool, v->boolean = false, true;
        if (Literal("null")) return v->kind = JSONValue::Kind::Null, true;
        // Whatever is left must be a number; Number refuses it unless it starts with a digit or a
        // minus followed by one.
        v->kind = JSONValue::Kind::Number;
        return Number(&v->text);
    }
};
}  // namespace

// A linear search that returns the first of duplicate keys, all of which the parser keeps. On a
// value that is no object the list is empty and the result is null. The pointer leads into this
// value and lasts only as long as `members` is unchanged.
const JSONValue* JSONValue::Find(const char* key) const {
    for (const auto& m : members) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

bool JSONParse(const std::string& text, JSONValue* value) {
    Reader r{text};
    *value = JSONValue();
    if (!r.Value(value, 0)) return false;
    r.Space();
    // Text after the value, such as the second number in "1 2", makes the parse fail.
    return r.i == text.size();
}

bool JSONNumberToUInt64(const std::string& text, uint64_t* value) {
    // UINT64_MAX has 20 digits, so longer text cannot fit.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product itself could wrap. With v =
        // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while for 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (text.size() > 1 && text[0] == '0') return false;
    *value = v;
    return true;
}

// Takes plain integers only: "1.0" and "1e3" are refused although they are whole.
bool JSONNumberToInt64(const std::string& text, int64_t* value) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude;
    if (!JSONNumberToUInt64(negative ? text.substr(1) : text, &magnitude)) return false;
    // The negative side reaches one further, so that -9223372036854775808 is accepted. The sign is
    // applied in unsigned arithmetic because that magnitude has no positive int64_t.
    if (negative ? magnitude > static_cast<uint64_t>(INT64_MAX) + 1
                 : magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// strtod also takes forms that JSON lacks, such as hex or leading spaces, so the text should come
// from a parsed Number. "1e999" becomes infinity and is refused.
bool JSONNumberToDouble(const std::string& text, double* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

void JSONAppendString(std::string* out, const char* text, size_t numBytes) {
    static const char hex[] = "0123456789abcdef";
    *out += '"';
    // Each branch leaves k on the last byte it handled, because the loop adds one.
    for (size_t k = 0; k < numBytes; k++) {
        // A run of plain printable ASCII goes in one append.
        size_t plain = k;
        while (plain < numBytes) {
            const auto p = static_cast<unsigned char>(text[plain]);
            if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
            plain++;
        }
        if (plain > k) {
            out->append(text + k, plain - k);
            k = plain - 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (c >= 0x80) {
            // JSON is UTF-8: a strict controller refuses a whole answer with
            // one ill-formed byte, so such a sequence goes out as U+FFFD.
            size_t skip;
            // A length of 0 means the bytes at k are ill-formed; `skip` then says how many of them
            // the one replacement stands for.
            const size_t n = zk::utils::Utf8CharLength(text + k, numBytes - k, skip);
            if (n) {
                out->append(text + k, n);
                k += n - 1;
            } else {
                *out += zk::utils::kUtf8Replacement;
                k += skip - 1;
            }
            continue;
        }
        switch (c) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20) {
                    *out += "\\u00";
                    *out += hex[c >> 4];
                    *out += hex[c & 15];
                } else {
                    *out += static_cast<char>(c);
                }
        }
    }
    *out += '"';
}

void JSONAppendString(std::string* out, const std::string& text) {
    JSONAppendString(out, text.data(), text.size());
}

// Appends nothing when it returns false, so the caller can still write something else in that
// place.
bool JSONAppendFloat(std::string* out, float value) {
    if (!std::isfinite(value)) return false;
    char buf[48];
    if (std::fabs(value) < 1e9f && value == std::trunc(value)) {
        // A whole number below 1e9 is exact as an integer ("%.0f" without its
        // sign on -0).
        const auto whole = static_cast<int64_t>(value);
        auto end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
        out->append(buf, static_cast<size_t>(end - buf));
        return true;
    }
    // Tries ever more digits until the text reads back as the same float: 0.1f stops at "0.1" with
    // one digit. Nine significant digits are enough for any float, so the last try always holds.
    for (int precision = 1; precision <= 9; precision++) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    *out += buf;
    return true;
}

// Splits at the first dot, so "1.2.3" fails on its second half "2.3". `aid` may already be written
// when `iid` turns out bad, so use neither after a false.
bool ParseCharacteristicId(const std::string& text, uint64_t* aid, uint64_t* iid) {
    size_t dot = text.find('.');
    return dot != std::string::npos && JSONNumberToUInt64(text.substr(0, dot), aid) &&
           JSONNumberToUInt64(text.substr(dot + 1), iid);
}

}  // namespace hap
