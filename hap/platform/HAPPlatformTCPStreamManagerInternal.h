#pragma once
// The server's use of the TCP stream manager.
#include <string>

#include "hap/api/HAPPlatform.h"

// A non-blocking listening socket on the configured address and port (port 0:
// the previous listener's port while it is free, else the system chooses; the
// bound port is kept in manager->boundPort). -1 on failure, with its reason in
// *failure when given (the caller logs it).
int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager,
                                            std::string* failure = nullptr);
void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd);
