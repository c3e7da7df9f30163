#pragma once
// The controller client's log: lines go to the installed remote logger, or
// to standard output when none is installed.
#include <atomic>
#include <cstdint>
#include <string>

#include "wscommunicator/IRemoteLogger.h"

namespace zk::wscommunicator {

class CLog {
public:
    // Created on first use and never destroyed: client threads may log late.
    static CLog* Instance();

    // Null removes the logger. Not owned.
    void SetRemoteLogger(IRemoteLogger* logger);
    IRemoteLogger* GetRemoteLogger() const { return remoteLogger.load(); }

    void w(std::string tag, std::string text);
    void e(std::string tag, std::string text);

    // Local time "YYYY-MM-DD HH:MM:SS" of console lines.
    std::string ts();
    uint64_t thId();

    virtual ~CLog() = default;

private:
    CLog() = default;
    std::atomic<IRemoteLogger*> remoteLogger{nullptr};
};

}  // namespace zk::wscommunicator
