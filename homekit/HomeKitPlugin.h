#pragma once
// The plugin object. So far: the controller client's log routing, the log
// rotation and the version texts.
#include <string>

namespace zk::homekit {

class CWsCommLogger;

class CHomeKitPlugin {
public:
    // Created on first use and never destroyed: the log size check, the timer
    // and the signal handler may still reach it while the process ends.
    static CHomeKitPlugin* Instance();

    // The process uses Instance(); tests construct and destroy their own.
    // Starts the log router and installs the log size check.
    CHomeKitPlugin();
    virtual ~CHomeKitPlugin();
    CHomeKitPlugin(const CHomeKitPlugin&) = delete;
    CHomeKitPlugin& operator=(const CHomeKitPlugin&) = delete;

    // Moves a log file of more than 1 MiB to the archive (one at a time).
    void CheckLogFileSize();

    std::string GetVersionString();
    std::string GetFullVersionString(bool withBuild);

private:
    static void RotateLogFile();
    static std::string FullVersion(bool withBuild);

    CWsCommLogger* wsLogger = nullptr;
};

}  // namespace zk::homekit
