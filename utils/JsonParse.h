#pragma once
// picojson's parse with the two bounds its own parse context lacks:
//  - arrays and objects alike nest at most kMaxJsonDepth deep. picojson's
//    context counts only arrays, so 5,000,000 `{"a":` recurse until the
//    stack overflows;
//  - the tree it builds may take at most a given number of bytes, so that a
//    text of many tiny values (`[{},{},...]` costs about 30 times its size)
//    is refused before it is built.
#include <picojson.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::utils {

constexpr size_t kMaxJsonDepth = 100;
constexpr size_t kUnlimitedJsonTree = SIZE_MAX;

// Why a parse failed.
enum class EJsonParseError {
    kSyntax,            // "syntax error"
    kTooDeep,           // "nested too deeply"
    kTooLarge,          // "too large when parsed": over the tree budget
    kNumberOutOfRange,  // "number out of range": not finite as a double
    kOutOfMemory,       // "out of memory": an allocation of the tree failed
};
// The reason's text (above); "unknown" for a value outside the enum.
const char* JsonParseErrorText(EJsonParseError error);

struct xJsonParseFailure {
    size_t offset = 0;  // the byte at which the parser stopped
    EJsonParseError reason = EJsonParseError::kSyntax;
};

// One JSON value from the start of `text` (what follows it is not read, as
// with picojson::parse). Never throws. On failure `out` holds what was read
// before the error (null after a number out of range or an allocation that
// failed) and `failure`, when given, says where and why. `treeBudget` counts the heap bytes of the tree
// as glibc allocates them, estimated from the sizes of picojson's parts.
bool ParseJsonBounded(const std::string& text, picojson::value& out, size_t treeBudget,
                      xJsonParseFailure* failure = nullptr);

}  // namespace zk::utils
