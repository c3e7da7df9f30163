/*
 * Checks that the frame decoder gives the same results however its input is cut up, and how many
 * bytes it asks for. The caller offers no more than Wanted(), moves on by the count Feed reports
 * in `used`, and fetches the text with TakeText as soon as a frame is complete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HostLinkHarness.h"
#include "plugin/FrameDecoder.h"

namespace hk::test {
namespace {

using zk::plugin::CFrameDecoder;
using eResult = CFrameDecoder::eResult;

// Feeds `bytes` in pieces of at most `step`; returns the texts and a trace of
// the non-trivial results.
std::pair<std::vector<std::string>, std::string> Decode(const std::string& bytes, size_t step, uint32_t cap) {
    CFrameDecoder d(cap);
    std::vector<std::string> texts;
    std::string trace;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t used = 0;
        // `at` advances only by `used`, so the loop ends only if Feed takes at least one byte on
        // each call.
        size_t give = std::min({step, bytes.size() - at, d.Wanted()});
        eResult r = d.Feed(bytes.data() + at, give, used);
        at += used;
        if (r == eResult::frame) {
            texts.push_back(d.TakeText());
            trace += "F";
        } else if (r == eResult::empty) {
            trace += "E";
        } else if (r == eResult::rejected) {
            trace += "R";
        }
    }
    return {texts, trace};
}

TEST(FrameDecoder, SameResultForEverySplit) {
    std::string big(3000, 'x');
    // Against the cap of 4096 this gives E for length 0, F for "{}", F for 3000 characters plus
    // NUL, F for "ab" cut at its inner NUL, R for length 5000 and R for the swapped magic. No
    // payload follows the 5000 header, so the decoder must expect a new header right after
    // rejecting it.
    std::string stream = RawHeader(0) + RawHeader(3) + std::string("{}\0", 3) + RawHeader(3001) + big +
                         std::string(1, '\0') + RawHeader(9) + std::string("ab\0cdefgh", 9) +
                         RawHeader(5000) + RawHeader(1, true);
    for (size_t step : {1u, 5u, 12u, 13u, 1024u, 100000u}) {
        SCOPED_TRACE(step);
        auto [texts, trace] = Decode(stream, step, 4096);
        EXPECT_EQ(trace, "EFFFRR");
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "{}");
        EXPECT_EQ(texts[1], big);
        EXPECT_EQ(texts[2], "ab");
    }
}

TEST(FrameDecoder, AsksForPiecesOfAtMost1024) {
    CFrameDecoder d(1u << 20);
    std::string h = RawHeader(5000);
    size_t used = 0;
    EXPECT_EQ(d.Wanted(), 12u);
    EXPECT_EQ(d.Feed(h.data(), 7, used), eResult::needMore);
    EXPECT_EQ(d.Wanted(), 5u);
    EXPECT_EQ(d.Feed(h.data() + 7, 5, used), eResult::needMore);
    EXPECT_TRUE(d.InPayload());
    // All 5000 payload bytes are still missing, but one request is limited to 1024.
    EXPECT_EQ(d.Wanted(), 1024u);
}

}  // namespace
}  // namespace hk::test
