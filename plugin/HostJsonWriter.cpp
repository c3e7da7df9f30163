/*
 * Writes JSON values as text for the host and offers helpers that build numbers and read members
 * without running into picojson's exceptions.
 */
#include "plugin/HostJsonWriter.h"

#include <cfloat>
#include <cmath>

#include "utils/JsonWrite.h"

namespace zk::plugin {

std::string WriteHostJson(const picojson::value& value) {
    std::string out;
    zk::utils::AppendJson(out, value, zk::utils::JsonSlash::kPlain);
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
    // Returns a copy, so changing the result leaves the object alone; a missing member and an
    // explicit null look the same to the caller.
    return it == obj.end() ? picojson::value() : it->second;
}

}  // namespace zk::plugin
