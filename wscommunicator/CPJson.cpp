#include "wscommunicator/CPJson.h"

#include <cstdint>

#include "utils/PluginUtils.h"

// The value is handed to the shared getters only once its kind is known to
// match, so a mismatching subtree is never copied; arrays and objects are
// copied here once, straight into the output.
namespace zk {

bool CPJson::PJsonIsValid(const picojson::value& value) { return !value.is<picojson::null>(); }

bool CPJson::PJsonGetBool(const picojson::value& value, bool& out) {
    return value.is<bool>() && zk::plugin::GetBool(value, out);
}

bool CPJson::PJsonGetInt(const picojson::value& value, int& out) {
    return value.is<double>() && zk::plugin::GetInteger(value, out);
}

bool CPJson::PJsonGetInt16(const picojson::value& value, short& out) {
    int wide = 0;
    if (!PJsonGetInt(value, wide)) return false;
    out = static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(wide) & 0xFFFFu));
    return true;
}

bool CPJson::PJsonGetString(const picojson::value& value, std::string& out) {
    // A string is assigned straight from the tree: the structure load reads
    // tens of thousands of them, and a detour through a by-value copy doubles
    // the allocations. An object's text is the shared getter's business.
    if (value.is<std::string>()) {
        out = value.get<std::string>();
        return true;
    }
    return value.is<picojson::object>() && zk::plugin::GetString(value, out);
}

bool CPJson::PJsonGetArray(const picojson::value& value, picojson::array& out) {
    if (!value.is<picojson::array>()) return false;
    out = value.get<picojson::array>();
    return true;
}

bool CPJson::PJsonGetObject(const picojson::value& value, picojson::object& out) {
    if (!value.is<picojson::object>()) return false;
    out = value.get<picojson::object>();
    return true;
}

}  // namespace zk

bool PJsonGetDouble(const picojson::value& value, double& out) {
    return value.is<double>() && zk::plugin::GetDouble(value, out);
}
