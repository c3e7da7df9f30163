/*
 * Compares the 64-bit FNV-1a hash of short texts with fixed results, so a change in its output
 * fails here.
 */
#include "utils/Fnv1a.h"

#include <gtest/gtest.h>

#include <string>

TEST(Fnv1a64, KnownVectors) {
    struct Case {
        std::string text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
        {"{}", 0x08f44b07b5901a25ull},
        {"{\"pluginVersion\":\"1.0.0\"}", 0xc2aa51cfd1f8262dull},
        // Bytes above 0x7f are taken unsigned.
        {std::string("\xff", 1), 0xaf64724c8602eb6eull},
    };
    // A mismatch doesn't end the loop; the printed text tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(zk::utils::Fnv1a64(c.text), c.hash) << c.text;
}
