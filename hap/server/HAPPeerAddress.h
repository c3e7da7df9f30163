#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace hap {

// A peer's address as a small key that compares cheaply: an IPv4 address
// (also when it reaches an IPv6 socket as ::ffff:a.b.c.d) or an IPv6 address.
// Any other kind of peer is family 0, all of them one address.
struct PeerAddress {
    uint8_t family = 0;  // AF_INET, AF_INET6 or 0
    uint8_t bytes[16] = {};
    bool operator==(const PeerAddress& other) const {
        return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
    bool operator!=(const PeerAddress& other) const { return !(*this == other); }
};
PeerAddress PeerAddressOf(const sockaddr_storage& address, socklen_t length);

}  // namespace hap
