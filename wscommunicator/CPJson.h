#pragma once
// JSON getters that take the value by reference, so callers reading a large
// parsed tree (the structure file, stored records) copy nothing but what they
// take out. Same kind rules as the by-value getters: true when the kind
// matches and the output was written; otherwise false and the output is kept.
#include <picojson.h>

#include <string>

namespace zk {

class CPJson {
public:
    static bool PJsonIsValid(const picojson::value& value);
    static bool PJsonGetBool(const picojson::value& value, bool& out);
    static bool PJsonGetInt(const picojson::value& value, int& out);
    // Truncated and clamped as PJsonGetInt, then the low 16 bits are kept
    // (40000 gives -25536).
    static bool PJsonGetInt16(const picojson::value& value, short& out);
    static bool PJsonGetString(const picojson::value& value, std::string& out);
    static bool PJsonGetArray(const picojson::value& value, picojson::array& out);
    static bool PJsonGetObject(const picojson::value& value, picojson::object& out);
};

}  // namespace zk

bool PJsonGetDouble(const picojson::value& value, double& out);
