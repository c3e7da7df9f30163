#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hap/platform/HAPLog.h"
#include "hap/platform/HAPPlatformTCPStreamManagerInternal.h"

void HAPPlatformTCPStreamManagerCreate(HAPPlatformTCPStreamManager* manager,
                                       const HAPPlatformTCPStreamManagerOptions* options) {
    if (!manager) return;
    manager->interfaceName = options ? options->interfaceName : nullptr;
    manager->port = options ? options->port : 0;
    manager->maxConcurrentTCPStreams = options && options->maxConcurrentTCPStreams ? options->maxConcurrentTCPStreams : 64;
    manager->boundPort = 0;
}

uint16_t HAPPlatformTCPStreamManagerGetListenerPort(const HAPPlatformTCPStreamManager* manager) {
    return manager ? manager->boundPort : 0;
}

int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        HAPLogError(std::string("TCP listener: socket failed: ") + std::strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(manager->port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The interface is given as an IPv4 address ("127.0.0.1"); none: all.
    if (manager->interfaceName && *manager->interfaceName &&
        inet_pton(AF_INET, manager->interfaceName, &addr.sin_addr) != 1) {
        HAPLogError(std::string("TCP listener: not an IPv4 address: ") + manager->interfaceName);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        HAPLogError(std::string("TCP listener: bind/listen failed: ") + std::strerror(errno));
        close(fd);
        return -1;
    }
    manager->boundPort = ntohs(addr.sin_port);
    return fd;
}

void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd) {
    if (fd >= 0) close(fd);
    if (manager) manager->boundPort = 0;
}
