#pragma once
#include <string>

namespace zk::wscommunicator {

// Takes the controller client's log lines instead of standard output.
class IRemoteLogger {
public:
    virtual ~IRemoteLogger() = default;
    virtual void w(std::string tag, std::string text) = 0;  // warning or information
    virtual void e(std::string tag, std::string text) = 0;  // error
};

}  // namespace zk::wscommunicator
