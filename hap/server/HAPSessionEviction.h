#pragma once
// Which connection gives way when a new one finds every session place taken.
// Kept apart from the sockets so that the order of the rules can be checked
// case by case.
#include <cstdint>
#include <vector>

#include "hap/server/HAPPeerAddress.h"

namespace hap {

// A place holder, or the newcomer, as the choice sees it.
struct EvictionCandidate {
    PeerAddress peer;
    bool newcomer = false;   // the connection just accepted
    bool verified = false;   // pair-verify done
    bool lingering = false;  // answered and closing: it only waits for the peer's close
    bool handshake = false;  // a pair-verify between M1 and M3, or the pair-setup in progress
    // When it was last heard from: an unverified connection's last complete
    // request (its accept before that), a verified session's last byte.
    uint64_t heardMs = 0;
    // A handshake answered recently counts as heard from now until then.
    uint64_t freshUntilMs = 0;
    int fd = -1;      // asked for unread bytes
    int unread = -1;  // bytes the peer sent that were not read yet: 1, 0, or -1 not asked yet
};

// Asks whether a candidate's peer sent bytes not read yet.
typedef bool (*UnreadBytesProbe)(int fd);

// The index of the candidate to close; the newcomer's index means it is
// refused. The rules, in order:
// - A lingering connection goes first.
// - While an unverified connection holds a place, no verified session goes:
//   the newcomer competes with the unverified connections, counted with its
//   own address, and the address holding the most loses first, so that a
//   flooding host loses its own connections.
// - Within that address: one without unread bytes (a request on its way in
//   is spared), then one not in a handshake, then the one silent longest.
// - Among addresses holding equally many: the one silent longest of their
//   choices (unread bytes spared again), a handshake last among equals. The
//   newcomer and a handshake answered recently count as heard from now.
// - Only when no unverified connection holds a place, the verified session
//   silent longest gives way (a phone that left the network holds its place
//   until keepalive gives up).
// `candidates` must hold the newcomer; their order is the order of accepts.
size_t ChooseEvictionVictim(std::vector<EvictionCandidate>& candidates, uint64_t nowMs,
                            UnreadBytesProbe probe);

}  // namespace hap
