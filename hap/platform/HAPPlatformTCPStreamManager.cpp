/*
 * Opens and closes the server's listening socket. OpenListener turns the configured interface into
 * an address, or takes all addresses, and tries the previous port first when the configured one is
 * 0; Listen makes one socket per attempt and closes it itself on failure. The caller owns the
 * descriptor returned and gives it back to CloseListener. Create must come first, since it sets
 * the ports that the others read. A failure text counts only when the result is -1.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "hap/platform/HAPPlatformTCPStreamManagerInternal.h"

void HAPPlatformTCPStreamManagerCreate(HAPPlatformTCPStreamManager* manager,
                                       const HAPPlatformTCPStreamManagerOptions* options) {
    if (!manager) return;
    manager->interfaceName = options ? options->interfaceName : nullptr;
    manager->port = options ? options->port : 0;
    // A maximum of 0 counts as not given and becomes 64.
    manager->maxConcurrentTCPStreams =
        options && options->maxConcurrentTCPStreams ? options->maxConcurrentTCPStreams : 64;
    manager->boundPort = 0;
    manager->previousPort = 0;
}

uint16_t HAPPlatformTCPStreamManagerGetListenerPort(const HAPPlatformTCPStreamManager* manager) {
    return manager ? manager->boundPort : 0;
}

namespace {
// Set on a test's thread, read on the run loop's.
std::atomic<int (*)(int family, const char* step)> g_faultForTests{nullptr};

// The error a test makes this step fail with, or 0.
int InjectedFault(int family, const char* step) {
    // Loaded once, so that a test clearing the pointer cannot do so between the check and the
    // call.
    int (*fault)(int, const char*) = g_faultForTests.load();
    return fault ? fault(family, step) : 0;
}

// Where to listen: an address of either family, its port set per attempt.
struct ListenAddress {
    // Family() is 0 until an address is filled in, and SetPort treats anything but IPv6 as IPv4,
    // so the address must come first.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int Family() const { return storage.ss_family; }
    void SetPort(uint16_t port) {
        if (Family() == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    }
    uint16_t Port() const {
        return ntohs(Family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
};

ListenAddress AnyIPv6() {
    ListenAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    a.length = sizeof *in6;
    return a;
}

ListenAddress AnyIPv4() {
    ListenAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof *in;
    return a;
}

// An IPv4 or IPv6 address literal; false for anything else.
bool ParseAddress(const char* text, ListenAddress* a) {
    *a = ListenAddress();
    auto* in = reinterpret_cast<sockaddr_in*>(&a->storage);
    // The family is set only after the text has parsed, and IPv4 is tried first; a text that is
    // neither leaves length at 0.
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        a->length = sizeof *in;
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a->storage);
    if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        a->length = sizeof *in6;
        return true;
    }
    return false;
}

// A listening socket on the address and port; -1 with *error and *failure set.
int Listen(ListenAddress where, uint16_t port, int* error, std::string* failure) {
    where.SetPort(port);
    int fd = -1;
    // An injected error takes the place of the call and leaves fd at -1, so it follows the same
    // path as a real one.
    if (int injected = InjectedFault(where.Family(), "socket"))
        errno = injected;
    else
        fd = socket(where.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        *failure = std::string("socket failed: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Both families on one socket, whatever the system's default says; a
    // socket that cannot take IPv4 too counts as no IPv6 at all.
    int zero = 0;
    if (where.Family() == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        *error = EAFNOSUPPORT;
        *failure = std::string("IPV6_V6ONLY failed: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    int injected = InjectedFault(where.Family(), "bind");
    if (injected) errno = injected;
    // An injected error skips both calls. Below, errno is read before close(), which may change
    // it.
    if (injected || bind(fd, reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        *error = errno;
        *failure = std::string("bind/listen failed: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Every address: IPv6 and IPv4 on one socket, IPv4 alone where the host has
// no IPv6.
int ListenOnAll(uint16_t port, std::string* failure) {
    int error = 0;
    int fd = Listen(AnyIPv6(), port, &error, failure);
    // Only these two errors count as IPv6 missing. Another, such as EADDRINUSE, is returned, since
    // falling back to IPv4 would hide it behind a half-reachable server.
    if (fd < 0 && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
        fd = Listen(AnyIPv4(), port, &error, failure);
    }
    return fd;
}
}  // namespace

int HAPPlatformTCPStreamManagerOpenListener(HAPPlatformTCPStreamManager* manager, std::string* failure) {
    std::string ignored;
    if (!failure) failure = &ignored;
    // The interface is given as an address ("127.0.0.1", "::1"); none: all.
    const bool all = !manager->interfaceName || !*manager->interfaceName;
    ListenAddress address;
    if (!all && !ParseAddress(manager->interfaceName, &address)) {
        *failure = std::string("not an IP address: ") + manager->interfaceName;
        return -1;
    }
    auto listenOn = [&](uint16_t port) {
        int error = 0;
        return all ? ListenOnAll(port, failure) : Listen(address, port, &error, failure);
    };
    int fd = -1;
    // With port 0 and a previous port of 50000, 50000 is tried first; if it is taken, the next
    // attempt asks for port 0 and the system picks one. A configured port is the only one tried.
    if (!manager->port && manager->previousPort) {
        fd = listenOn(manager->previousPort);  // taken meanwhile: the system chooses
    }
    if (fd < 0) fd = listenOn(manager->port);
    if (fd < 0) return -1;
    ListenAddress bound;
    bound.length = sizeof bound.storage;
    // Needed for port 0: only the socket knows which port it got.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
        *failure = std::string("getsockname failed: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    // previousPort outlives CloseListener, which clears only boundPort, so the next listener can
    // return to the same port.
    manager->boundPort = manager->previousPort = bound.Port();
    return fd;
}

void HAPPlatformTCPStreamManagerSetFaultForTests(int (*fault)(int family, const char* step)) {
    g_faultForTests.store(fault);
}

void HAPPlatformTCPStreamManagerCloseListener(HAPPlatformTCPStreamManager* manager, int fd) {
    if (fd >= 0) close(fd);
    if (manager) manager->boundPort = 0;
}
