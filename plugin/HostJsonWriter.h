#pragma once
#include <picojson.h>

#include <string>

namespace zk::plugin {

// Compact JSON for frames to the plugin host. It matches picojson's compact
// serialisation byte for byte except that "/" stays unescaped, which the host
// expects; everything else (member order, numbers, escapes) is the same.
std::string WriteHostJson(const picojson::value& value);

// A JSON number that can always be built: picojson throws for NaN and
// infinities, so NaN becomes 0 and an infinity the largest finite double of
// its sign.
picojson::value JsonNumber(double number);

}  // namespace zk::plugin

namespace zk::plugin {

// The member `key` of an object, or null when `value` is no object or lacks
// it (picojson's own get() throws for a value that is no object).
picojson::value MemberOf(const picojson::value& value, const std::string& key);

}  // namespace zk::plugin
