#include "utils/JsonParse.h"

#include <new>
#include <stdexcept>

namespace zk::utils {

namespace {
// What glibc's malloc hands out for a request of n bytes on a 64-bit system.
constexpr size_t Chunk(size_t n) { return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16; }
// A text's own buffer beyond the short-string room of std::string.
size_t TextHeap(size_t length) { return length > 15 ? Chunk(length + 1) : 0; }

constexpr size_t kValueSlot = sizeof(picojson::value);
constexpr size_t kStringCost = Chunk(sizeof(std::string));
constexpr size_t kArrayCost = Chunk(sizeof(picojson::array));
// A vector's buffer doubles as it grows: a slot costs up to twice its size.
constexpr size_t kArrayItemCost = 2 * kValueSlot;
constexpr size_t kObjectCost = Chunk(sizeof(picojson::object));
// A map node: tree links, the key and the value.
constexpr size_t kObjectMemberCost = Chunk(32 + sizeof(std::string) + kValueSlot);

struct xBudget {
    size_t limit;
    size_t used = 0;
    bool exceeded = false;
    bool tooDeep = false;
    bool Charge(size_t bytes) {
        used += bytes;
        if (used > limit) exceeded = true;
        return !exceeded;
    }
};

// The same steps as picojson's default context, with a depth that every
// array and object uses up and a budget that every allocation is charged to.
class CBoundedContext {
public:
    CBoundedContext(picojson::value* out, xBudget* budget, size_t depthLeft)
        : out(out), budget(budget), depthLeft(depthLeft) {}
    CBoundedContext(const CBoundedContext&) = delete;
    CBoundedContext& operator=(const CBoundedContext&) = delete;

    bool set_null() {
        *out = picojson::value();
        return true;
    }
    bool set_bool(bool b) {
        *out = picojson::value(b);
        return true;
    }
#ifdef PICOJSON_USE_INT64
    bool set_int64(int64_t i) {
        *out = picojson::value(i);
        return true;
    }
#endif
    bool set_number(double f) {
        *out = picojson::value(f);  // throws std::overflow_error when not finite
        return true;
    }
    template <typename Iter>
    bool parse_string(picojson::input<Iter>& in) {
        if (!budget->Charge(kStringCost)) return false;
        *out = picojson::value(picojson::string_type, false);
        std::string& s = out->get<std::string>();
        return picojson::_parse_string(s, in) && budget->Charge(TextHeap(s.capacity()));
    }
    bool parse_array_start() {
        if (!Enter() || !budget->Charge(kArrayCost)) return false;
        *out = picojson::value(picojson::array_type, false);
        return true;
    }
    template <typename Iter>
    bool parse_array_item(picojson::input<Iter>& in, size_t) {
        if (!budget->Charge(kArrayItemCost)) return false;
        picojson::array& a = out->get<picojson::array>();
        a.push_back(picojson::value());
        CBoundedContext item(&a.back(), budget, depthLeft);
        return picojson::_parse(item, in);
    }
    bool parse_array_stop(size_t) { return true; }
    bool parse_object_start() {
        if (!Enter() || !budget->Charge(kObjectCost)) return false;
        *out = picojson::value(picojson::object_type, false);
        return true;
    }
    template <typename Iter>
    bool parse_object_item(picojson::input<Iter>& in, const std::string& key) {
        if (!budget->Charge(kObjectMemberCost + TextHeap(key.size()))) return false;
        picojson::object& o = out->get<picojson::object>();
        CBoundedContext member(&o[key], budget, depthLeft);
        return picojson::_parse(member, in);
    }
    bool parse_object_stop() { return true; }

private:
    // The nested values of this array or object get one level less.
    bool Enter() {
        if (depthLeft == 0) {
            budget->tooDeep = true;
            return false;
        }
        --depthLeft;
        return true;
    }

    picojson::value* out;
    xBudget* budget;
    size_t depthLeft;
};
}  // namespace

const char* JsonParseErrorText(EJsonParseError error) {
    // In the enum's order.
    static const char* const kTexts[] = {"syntax error", "nested too deeply", "too large when parsed",
                                         "number out of range", "out of memory"};
    static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(EJsonParseError::kOutOfMemory) + 1,
                  "one text per reason");
    const auto i = static_cast<size_t>(error);
    return i < sizeof kTexts / sizeof kTexts[0] ? kTexts[i] : "unknown";
}

bool ParseJsonBounded(const std::string& text, picojson::value& out, size_t treeBudget,
                      xJsonParseFailure* failure) {
    xBudget budget{treeBudget};
    picojson::input<std::string::const_iterator> in(text.begin(), text.end());
    picojson::value v;
    EJsonParseError reason = EJsonParseError::kSyntax;
    try {
        CBoundedContext root(&v, &budget, kMaxJsonDepth);
        if (picojson::_parse(root, in)) {
            out = std::move(v);
            return true;
        }
        reason = budget.tooDeep    ? EJsonParseError::kTooDeep
                 : budget.exceeded ? EJsonParseError::kTooLarge
                                   : EJsonParseError::kSyntax;
        out = std::move(v);
    } catch (const std::overflow_error&) {
        // picojson's value of a number that is not finite.
        reason = EJsonParseError::kNumberOutOfRange;
        out = picojson::value();
    } catch (const std::bad_alloc&) {
        reason = EJsonParseError::kOutOfMemory;
        out = picojson::value();
    } catch (const std::length_error&) {
        // A text or list longer than the library can hold: no memory for it either.
        reason = EJsonParseError::kOutOfMemory;
        out = picojson::value();
    } catch (const std::exception&) {
        // Nothing else is thrown by the parse today; should it be, the text
        // counts as unreadable rather than the exception leaving.
        reason = EJsonParseError::kSyntax;
        out = picojson::value();
    }
    if (failure) {
        failure->offset = static_cast<size_t>(in.cur() - text.begin());
        failure->reason = reason;
    }
    return false;
}

}  // namespace zk::utils
