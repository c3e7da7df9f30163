#pragma once
// The plugin's version text without build details.
namespace zk::homekit {

inline constexpr const char* kPluginVersionText = "1.0.0";

}  // namespace zk::homekit
