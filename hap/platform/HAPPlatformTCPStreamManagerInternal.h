#pragma once
// The server's use of the TCP stream manager.
#include "hap/api/HAPPlatform.h"

// A non-blocking listening socket on the configured address and port (port 0:
// the system chooses; the bound port is kept in manager->boundPort). -1 on failure.
int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager);
void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd);
