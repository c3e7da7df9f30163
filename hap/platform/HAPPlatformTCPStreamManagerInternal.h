#pragma once
// The server's use of the TCP stream manager.
#include <string>

#include "hap/api/HAPPlatform.h"

// A non-blocking listening socket on the configured address and port (port 0:
// the previous listener's port while it is free, else the system chooses; the
// bound port is kept in manager->boundPort). Without an address it listens on
// every address of both families with one IPv6 socket, or on every IPv4
// address where the host has no IPv6. -1 on failure, with its reason in
// *failure when given (the caller logs it).
int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager,
                                            std::string* failure = nullptr);
void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd);
// Test seam: called before socket() and bind() ("socket", "bind") with the
// address family; a non-zero result fails that step with it as errno.
void HAPPlatformTCPStreamManagerSetFaultForTests(int (*fault)(int family, const char* step));
