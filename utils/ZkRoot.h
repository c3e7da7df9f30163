#pragma once
#include <string>

namespace zk::utils {

// The prefix of every fixed path of the plugin ("/zk" on the controller).
// Read once from the environment variable HKPLUGIN_ROOT so that tests and the
// demo can move the storage tree and the log folder elsewhere.
const std::string& GetZkRoot();

// The plugin's log file: GetZkRoot() + "/log/hkPlugin.log".
const std::string& GetLogFilePath();

}  // namespace zk::utils
