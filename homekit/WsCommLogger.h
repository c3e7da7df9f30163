#pragma once
// Routes the controller client's log lines into the plugin log.
#include <atomic>
#include <string>

#include "wscommunicator/IRemoteLogger.h"

namespace zk::homekit {

class CWsCommLogger : public zk::wscommunicator::IRemoteLogger {
public:
    // Warning line in the four-field form: the client's text is the function
    // field (cut to 512 characters), the text is empty.
    void w(std::string tag, std::string text) override;
    void e(std::string tag, std::string text) override;
    virtual ~CWsCommLogger() = default;

    // Installs this router as the client's remote logger, or removes it again.
    void Start();
    void Stop();

    // True while a client thread is inside w or e. The client only swaps an
    // atomic pointer, so a thread may still be here after Stop().
    bool IsInUse() const { return calls.load() != 0; }

private:
    std::atomic<int> calls{0};
};

}  // namespace zk::homekit
