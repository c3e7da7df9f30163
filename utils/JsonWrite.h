#pragma once
// picojson's compact serialisation, appended to a text without building a
// tree first and without picojson's one-character-at-a-time output: the same
// bytes as picojson::value::serialize() (members in the object's order, "/"
// as "\/", control characters and DEL as \u00xx, other bytes as they are).
// Stored files and the configuration hash depend on those bytes.
#include <picojson.h>

#include <string>
#include <string_view>

namespace zk::utils {

// Whether "/" is written as "\/" (picojson) or as it is (what the plugin
// host's frames carry).
enum class JsonSlash { kEscaped, kPlain };

// `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text, JsonSlash slash = JsonSlash::kEscaped);
// `value` as picojson writes it without indentation.
void AppendJson(std::string& out, const picojson::value& value, JsonSlash slash = JsonSlash::kEscaped);
void AppendJson(std::string& out, const picojson::object& object, JsonSlash slash = JsonSlash::kEscaped);

}  // namespace zk::utils
