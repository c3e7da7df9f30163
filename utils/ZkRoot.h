#pragma once
#include <string>

namespace zk::utils {

// The prefix of every fixed path of the plugin ("/zk" on the controller).
// Read once from the environment variable HKPLUGIN_ROOT so that tests and the
// demo can move the storage tree and the log folder elsewhere.
const std::string& GetZkRoot();

// The plugin's log file: GetZkRoot() + "/log/hkPlugin.log".
const std::string& GetLogFilePath();

// Opens the log file for appending, creating it (0640) when missing. A
// symbolic link, anything but a regular file, a file of another owner or one
// with a second name is refused: -1, and one line on standard error while
// the refusal lasts. A wider mode is narrowed to 0640. Async-signal-safe
// (the signal path appends with it), once GetLogFilePath() has been called.
int OpenLogFile();

}  // namespace zk::utils
