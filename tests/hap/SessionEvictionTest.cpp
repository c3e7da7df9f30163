// Which connection gives way at the session cap, rule against rule: a change
// of their order shows here as a failed row, not as a load test that times out.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "hap/server/HAPSessionEviction.h"

namespace {

constexpr uint64_t kNow = 100000;

// P: unverified, not in a handshake; H: a handshake stalled since `heard`;
// F: a handshake answered at `heard`, still fresh; V: verified; L: lingering;
// N: the newcomer. `host` is the last byte of 10.0.0.x.
struct Holder {
    char kind;
    int host;
    uint64_t heard;
    bool unread;
};

struct Row {
    const char* rule;
    std::vector<Holder> holders;  // in the order of accepts, the newcomer last
    size_t victim;                // its index; the newcomer's: refused
};

hap::EvictionCandidate Candidate(const Holder& h) {
    hap::EvictionCandidate c;
    c.peer.family = AF_INET;
    c.peer.bytes[0] = 10;
    c.peer.bytes[3] = static_cast<uint8_t>(h.host);
    c.newcomer = h.kind == 'N';
    c.verified = h.kind == 'V';
    c.lingering = h.kind == 'L';
    c.handshake = h.kind == 'H' || h.kind == 'F';
    c.heardMs = c.newcomer ? kNow : h.heard;
    c.freshUntilMs = h.kind == 'F' ? h.heard + 3000 : 0;
    c.unread = h.unread ? 1 : 0;
    return c;
}

TEST(SessionEviction, RuleAgainstRule) {
    const Row rows[] = {
        {"a lingering connection goes before anything else",
         {{'V', 1, 0, false}, {'H', 2, 0, false}, {'L', 3, 99000, false}, {'N', 4, 0, false}},
         2},
        {"no verified session goes while an unverified connection holds a place",
         {{'V', 1, 0, false}, {'P', 2, 99990, false}, {'N', 3, 0, false}},
         1},
        {"only verified sessions: the one silent longest",
         {{'V', 1, 500, false}, {'V', 2, 100, false}, {'V', 3, 900, false}, {'N', 4, 0, false}},
         1},
        {"only verified sessions: one with unread bytes is spared",
         {{'V', 1, 100, true}, {'V', 2, 500, false}, {'N', 3, 0, false}},
         1},
        {"the address holding the most loses first, fresh handshakes and all",
         {{'F', 2, 99000, false}, {'F', 2, 99500, false}, {'P', 3, 1000, false}, {'N', 4, 0, false}},
         0},
        {"the newcomer counts with its address: a flood from a controller's address is refused",
         {{'H', 1, 99000, false}, {'P', 2, 1000, false}, {'N', 1, 0, false}},
         2},
        {"the newcomer's address holds the most: the oldest of its own goes",
         {{'P', 2, 90000, false}, {'P', 3, 1000, false}, {'P', 2, 95000, false}, {'N', 2, 0, false}},
         0},
        {"equal counts: a stalled handshake goes before a controller's fresh connection",
         {{'H', 2, 10000, false}, {'P', 3, 99950, false}, {'N', 4, 0, false}},
         0},
        {"equal counts: a handshake answered recently counts as heard from now",
         {{'F', 2, 98000, false}, {'P', 3, 99950, false}, {'N', 4, 0, false}},
         1},
        {"equal counts, equally silent: not a handshake first",
         {{'H', 2, 5000, false}, {'P', 3, 5000, false}, {'N', 4, 0, false}},
         1},
        {"equal counts: unread bytes are spared across addresses too",
         {{'P', 2, 1000, true}, {'P', 3, 2000, false}, {'N', 4, 0, false}},
         1},
        {"equal counts, all else fresh: the newcomer is refused before a handshake answered now",
         {{'F', 2, kNow, false}, {'N', 3, 0, false}},
         1},
        {"within an address: no unread bytes before silent longest",
         {{'P', 2, 1000, true}, {'P', 2, 2000, false}, {'N', 3, 0, false}},
         1},
        {"within an address: not in a handshake before silent longest",
         {{'H', 2, 1000, false}, {'P', 2, 90000, false}, {'N', 3, 0, false}},
         1},
        {"within an address: a request on its way in outranks not being in a handshake",
         {{'H', 2, 1000, false}, {'P', 2, 90000, true}, {'N', 3, 0, false}},
         0},
        {"every one has unread bytes: the first in rank goes", {{'P', 2, 1000, true}, {'N', 2, 0, true}}, 0},
    };
    for (const Row& row : rows) {
        std::vector<hap::EvictionCandidate> candidates;
        for (const Holder& h : row.holders) candidates.push_back(Candidate(h));
        EXPECT_EQ(hap::ChooseEvictionVictim(candidates, kNow, nullptr), row.victim) << row.rule;
    }
}

// The probe for unread bytes is asked only for the candidates in rank order
// until one has none: during a flood each accept stays cheap.
TEST(SessionEviction, UnreadBytesAreAskedInRankOrderOnly) {
    static std::vector<int> asked;
    asked.clear();
    std::vector<hap::EvictionCandidate> candidates;
    for (int i = 0; i < 8; i++) {
        hap::EvictionCandidate c = Candidate({'P', 2, static_cast<uint64_t>(1000 + i), false});
        c.unread = -1;
        c.fd = i;
        candidates.push_back(c);
    }
    hap::EvictionCandidate newcomer = Candidate({'N', 3, 0, false});
    newcomer.unread = -1;
    newcomer.fd = 99;
    candidates.push_back(newcomer);
    size_t victim = hap::ChooseEvictionVictim(candidates, kNow, [](int fd) {
        asked.push_back(fd);
        return fd == 0;  // the oldest has a request on its way in
    });
    EXPECT_EQ(victim, 1u);
    EXPECT_EQ(asked, (std::vector<int>{0, 1}));
}

}  // namespace
