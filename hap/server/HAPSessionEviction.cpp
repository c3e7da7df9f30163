/*
 * Picks the connection to close when every session place is taken. ChooseEvictionVictim splits the
 * candidates into lingering, unverified and verified ones, and leaves the unverified ones to
 * UnverifiedVictim, which weighs them by peer address. The steps pass around indexes into the
 * caller's vector, so a smaller index means an earlier accept and breaks ties. The candidates are
 * changed only in their unread field, where the probe's answer is kept.
 */
#include "hap/server/HAPSessionEviction.h"

#include <algorithm>
#include <cstring>

namespace hap {

namespace {

// UnverifiedVictim finds the connections of one address as a run of neighbours, so this order must
// agree with the == of PeerAddress.
bool PeerBefore(const PeerAddress& a, const PeerAddress& b) {
    if (a.family != b.family) return a.family < b.family;
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

// Asked at most once per candidate, and only in rank order, so that a flood
// costs a system call or two per accept.
bool HasUnreadBytes(EvictionCandidate& c, UnreadBytesProbe probe) {
    // No descriptor or no probe counts as no unread bytes. The stored answer lets the winner of an
    // address be looked at again in the final round without a second call.
    if (c.unread < 0) c.unread = c.fd >= 0 && probe && probe(c.fd) ? 1 : 0;
    return c.unread == 1;
}

// With heardMs 1000 and freshUntilMs 6000, the result at nowMs 5000 is 5000; at 6000 the freshness
// is over and it is 1000 again.
uint64_t HeardMs(const EvictionCandidate& c, uint64_t nowMs) {
    return c.newcomer || c.freshUntilMs > nowMs ? nowMs : c.heardMs;
}

// The first of the ranked candidates without unread bytes, else the first.
size_t FirstWithoutUnreadBytes(std::vector<EvictionCandidate>& all, const std::vector<size_t>& ranked,
                               UnreadBytesProbe probe) {
    for (size_t i : ranked) {
        if (!HasUnreadBytes(all[i], probe)) return i;
    }
    // When all of them have unread bytes, rank alone decides. The list must not be empty.
    return ranked.front();
}

// The unverified connection (or the newcomer) that goes: see the header.
size_t UnverifiedVictim(std::vector<EvictionCandidate>& all, std::vector<size_t> unverified, uint64_t nowMs,
                        UnreadBytesProbe probe) {
    // Stable: within an address, the order of accepts.
    std::stable_sort(unverified.begin(), unverified.end(),
                     [&all](size_t a, size_t b) { return PeerBefore(all[a].peer, all[b].peer); });
    // The first pass only measures the largest group: for addresses A, A, B, B, C it is 2, so A
    // and B each offer a choice below and C is left out.
    size_t most = 0;
    for (size_t first = 0, end; first < unverified.size(); first = end) {
        for (end = first + 1;
             end < unverified.size() && all[unverified[end]].peer == all[unverified[first]].peer;)
            end++;
        most = std::max(most, end - first);
    }
    std::vector<size_t> choices;
    for (size_t first = 0, end; first < unverified.size(); first = end) {
        for (end = first + 1;
             end < unverified.size() && all[unverified[end]].peer == all[unverified[first]].peer;)
            end++;
        if (end - first != most) continue;
        std::vector<size_t> address(unverified.begin() + static_cast<std::ptrdiff_t>(first),
                                    unverified.begin() + static_cast<std::ptrdiff_t>(end));
        // Here a handshake outweighs silence: one silent for long still ranks behind a connection
        // that is not in a handshake.
        std::stable_sort(address.begin(), address.end(), [&all, nowMs](size_t a, size_t b) {
            if (all[a].handshake != all[b].handshake) return !all[a].handshake;
            return HeardMs(all[a], nowMs) < HeardMs(all[b], nowMs);
        });
        choices.push_back(FirstWithoutUnreadBytes(all, address, probe));
    }
    // Between addresses silence is compared first and the handshake only breaks ties, the reverse
    // of the order above. The index comes last, so that no two choices are equal and the unstable
    // sort has one possible result.
    std::sort(choices.begin(), choices.end(), [&all, nowMs](size_t a, size_t b) {
        if (HeardMs(all[a], nowMs) != HeardMs(all[b], nowMs))
            return HeardMs(all[a], nowMs) < HeardMs(all[b], nowMs);
        if (all[a].handshake != all[b].handshake) return !all[a].handshake;
        return a < b;
    });
    return FirstWithoutUnreadBytes(all, choices, probe);
}

}  // namespace

size_t ChooseEvictionVictim(std::vector<EvictionCandidate>& all, uint64_t nowMs, UnreadBytesProbe probe) {
    // The value all.size() stands for no lingering connection found.
    size_t newcomer = 0, lingering = all.size();
    std::vector<size_t> unverified, verified;
    for (size_t i = 0; i < all.size(); i++) {
        const EvictionCandidate& c = all[i];
        if (c.newcomer) newcomer = i;
        if (c.lingering && !c.newcomer && (lingering == all.size() || c.heardMs < all[lingering].heardMs))
            lingering = i;
        if (!c.verified || c.newcomer)
            unverified.push_back(i);
        else
            verified.push_back(i);
    }
    if (lingering < all.size()) return lingering;
    // The newcomer is in this list too, so more than one entry means that an unverified connection
    // holds a place.
    if (unverified.size() > 1) return UnverifiedVictim(all, std::move(unverified), nowMs, probe);
    if (verified.empty()) return newcomer;
    // Verified sessions are ranked by heardMs as it stands; freshUntilMs plays no part here.
    std::stable_sort(verified.begin(), verified.end(),
                     [&all](size_t a, size_t b) { return all[a].heardMs < all[b].heardMs; });
    return FirstWithoutUnreadBytes(all, verified, probe);
}

}  // namespace hap
