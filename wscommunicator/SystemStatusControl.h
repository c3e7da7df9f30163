#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// The controller's message center. This is its registration part: the other
// controls of the session register here and are told when entries change.
// The entries themselves ("getEntries" and its answers) come with the
// system status entries.
class CSystemStatusControl : public CControl {
public:
    CSystemStatusControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);

    // Each listener is held once.
    void RegisterForSystemStatusMessages(ISystemStatusListener* listener);
    void RemoveFromSystemStatusMessages(ISystemStatusListener* listener);
    void NotifySystemStatusListeners();
    SystemStatusEntryList GetEntriesForUuid(const std::string& uuid);
    size_t ListenerCount();

private:
    std::vector<ISystemStatusListener*> statusListeners;
    std::mutex statusListenerMutex;
};

}  // namespace zk::wscommunicator
