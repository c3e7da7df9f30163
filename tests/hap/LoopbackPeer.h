#pragma once
// Connections to the server on 127.0.0.1 from other loopback addresses, so
// that one test can play peers on several hosts (all of 127.0.0.0/8 is local),
// and to an address literal of either family.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace hk::test {

// A socket connected (or, non-blocking, connecting) to 127.0.0.1:port from
// `source` ("127.0.0.2", ...; null: the system's choice). -1 on failure. The
// local port is chosen at connect, so that a flood from one address does not
// run out of ports held by connections in TIME_WAIT. receiveBuffer: the
// socket's receive buffer in bytes (0: the system's), small for a peer that
// does not read.
inline int ConnectFromLoopback(uint16_t port, const char* source, bool nonBlocking = false,
                               int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
        !(nonBlocking && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// An IPv4 or IPv6 address literal ("127.0.0.1", "::1", "::ffff:127.0.0.1")
// with the port; false for anything else.
inline bool SocketAddressOf(const char* address, uint16_t port, sockaddr_storage* a, socklen_t* length) {
    *a = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(a);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
    if (inet_pton(AF_INET, address, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        *length = sizeof *in;
        return true;
    }
    if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        *length = sizeof *in6;
        return true;
    }
    return false;
}

// A blocking socket connected to address:port (a literal of either family).
// -1 on failure.
inline int ConnectTo(const char* address, uint16_t port) {
    sockaddr_storage a;
    socklen_t length = 0;
    if (!SocketAddressOf(address, port, &a, &length)) return -1;
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace hk::test
