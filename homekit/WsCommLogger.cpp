/*
 * Passes the client's warnings and errors on to the plugin log and counts the calls in progress,
 * which is how IsInUse can tell whether a thread is still inside.
 */
#include "homekit/WsCommLogger.h"

#include "utils/Log.h"
#include "wscommunicator/WsLog.h"

namespace zk::homekit {

namespace {
// Counts a call for as long as the scope lives; the destructor lowers the count even if logging
// throws.
class CCallScope {
public:
    explicit CCallScope(std::atomic<int>& c) : count(c) { ++count; }
    ~CCallScope() { --count; }
    CCallScope(const CCallScope&) = delete;
    CCallScope& operator=(const CCallScope&) = delete;

private:
    std::atomic<int>& count;
};
}  // namespace

void CWsCommLogger::w(std::string tag, std::string text) {
    CCallScope scope(calls);
    CLog::Instance()->w(tag, text, "");
}

void CWsCommLogger::e(std::string tag, std::string text) {
    CCallScope scope(calls);
    CLog::Instance()->e(tag, text);
}

void CWsCommLogger::Start() { zk::wscommunicator::CLog::Instance()->SetRemoteLogger(this); }

void CWsCommLogger::Stop() {
    auto* clientLog = zk::wscommunicator::CLog::Instance();
    // Leave a logger that someone installed after us in place.
    if (clientLog->GetRemoteLogger() == this) clientLog->SetRemoteLogger(nullptr);
}

}  // namespace zk::homekit
