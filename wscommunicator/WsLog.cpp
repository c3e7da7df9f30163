/*
 * Passes each log line to the remote logger if one is set, and otherwise prints it with thread
 * number, local time and tag. The logger pointer is atomic, so it can be swapped while other
 * threads log.
 */
#include "wscommunicator/WsLog.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

CLog* CLog::Instance() {
    static CLog* instance = new CLog();
    return instance;
}

void CLog::SetRemoteLogger(IRemoteLogger* logger) { remoteLogger.store(logger); }

std::string CLog::ts() {
    time_t now = std::time(nullptr);
    struct tm local {};
    // localtime_r fills our own struct; plain localtime would share one buffer between logging
    // threads.
    localtime_r(&now, &local);
    char buf[80];
    std::strftime(buf, sizeof buf, "%F %R:%S", &local);
    return buf;
}

uint64_t CLog::thId() { return ThreadIndex(std::this_thread::get_id()); }

// The texts are arguments of constant formats, never formats themselves.
void CLog::w(std::string tag, std::string text) {
    // Loaded once into a local, so a logger removed between the test and the call cannot turn into
    // a null call.
    if (IRemoteLogger* logger = remoteLogger.load()) {
        logger->w(tag, text);
        return;
    }
    // The tag is cut to 10 characters and padded to 12, here; e() cuts to 20 and pads to 22. The
    // text is padded to 40 but never cut.
    std::printf("%02d: %-20s %-12.10s %-40s \n", static_cast<int>(thId()), ts().c_str(), tag.c_str(),
                text.c_str());
}

void CLog::e(std::string tag, std::string text) {
    if (IRemoteLogger* logger = remoteLogger.load()) {
        logger->e(tag, text);
        return;
    }
    std::printf("%02d: %-20s %-22.20s %-40s \n", static_cast<int>(thId()), ts().c_str(), tag.c_str(),
                text.c_str());
}

}  // namespace zk::wscommunicator
