#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hap/platform/HAPPlatformTCPStreamManagerInternal.h"

void HAPPlatformTCPStreamManagerCreate(HAPPlatformTCPStreamManager* manager,
                                       const HAPPlatformTCPStreamManagerOptions* options) {
    if (!manager) return;
    manager->interfaceName = options ? options->interfaceName : nullptr;
    manager->port = options ? options->port : 0;
    manager->maxConcurrentTCPStreams =
        options && options->maxConcurrentTCPStreams ? options->maxConcurrentTCPStreams : 64;
    manager->boundPort = 0;
    manager->previousPort = 0;
}

uint16_t HAPPlatformTCPStreamManagerGetListenerPort(const HAPPlatformTCPStreamManager* manager) {
    return manager ? manager->boundPort : 0;
}

namespace {
// A listening socket on the address and port; -1 with *failure set.
int Listen(const sockaddr_in& where, std::string* failure) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failure = std::string("socket failed: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *failure = std::string("bind/listen failed: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager, std::string* failure) {
    std::string ignored;
    if (!failure) failure = &ignored;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The interface is given as an IPv4 address ("127.0.0.1"); none: all.
    if (manager->interfaceName && *manager->interfaceName &&
        inet_pton(AF_INET, manager->interfaceName, &addr.sin_addr) != 1) {
        *failure = std::string("not an IPv4 address: ") + manager->interfaceName;
        return -1;
    }
    int fd = -1;
    if (!manager->port && manager->previousPort) {
        addr.sin_port = htons(manager->previousPort);
        fd = Listen(addr, failure);  // taken meanwhile: the system chooses
    }
    if (fd < 0) {
        addr.sin_port = htons(manager->port);
        fd = Listen(addr, failure);
    }
    socklen_t len = sizeof addr;
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *failure = std::string("getsockname failed: ") + std::strerror(errno);
        close(fd);
        fd = -1;
    }
    if (fd < 0) return -1;
    manager->boundPort = manager->previousPort = ntohs(addr.sin_port);
    return fd;
}

void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd) {
    if (fd >= 0) close(fd);
    if (manager) manager->boundPort = 0;
}
