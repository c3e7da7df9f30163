/*
 * Checks the TLV writer and reader against each other and against hand-made bytes. Small helpers
 * build patterned values, write a list of items into a buffer trimmed to its used length, and read
 * such a buffer back into a list until the reader reports an error or finds no more. The tests use
 * them to pin the fragment layout, the rejection of truncated input, the collecting of requested
 * types up to a separator, and a full buffer. A seeded round trip then covers many lengths at
 * once.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hap/tlv/HAPTLVReader.h"
#include "hap/tlv/HAPTLVWriter.h"

namespace {

// Neighbouring bytes differ, so a lost or shifted fragment shows in a comparison; values wrap past
// 255, so byte 256 equals byte 0.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

std::vector<uint8_t> Write(std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> items) {
    std::vector<uint8_t> buf(4096);
    HAPTLVWriter w;
    HAPTLVWriterCreate(&w, buf.data(), buf.size());
    for (const auto& [type, value] : items)
        EXPECT_EQ(HAPTLVWriterAppend(&w, type, value.data(), value.size()), 0);
    // Without the trim the reader would go on into the unused zero bytes and find items there.
    buf.resize(w.numBytes);
    return buf;
}

// Items read before a failure stay in the result, and `error` holds the outcome of the last read.
// Values are copied out because `buf` is this function's own and dies on return.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ReadAll(std::vector<uint8_t> buf,
                                                              HAPError* error = nullptr) {
    HAPTLVReader r;
    HAPTLVReaderCreate(&r, buf.data(), buf.size());
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    for (;;) {
        bool found = false;
        HAPTLV tlv{};
        HAPError err = HAPTLVReaderGetNext(&r, &found, &tlv);
        if (error) *error = err;
        if (err || !found) break;
        const uint8_t* p = static_cast<const uint8_t*>(tlv.value.bytes);
        out.push_back({tlv.type, std::vector<uint8_t>(p, p + tlv.value.numBytes)});
    }
    return out;
}

TEST(TLV, FragmentLayout) {
    struct Case {
        size_t n;
        // A value is cut every 255 bytes: 0 still takes one empty fragment, and 510 ends on a full
        // one with no empty fragment after it.
        std::vector<size_t> fragments;
    } cases[] = {{0, {0}}, {255, {255}}, {300, {255, 45}}, {510, {255, 255}}, {511, {255, 255, 1}}};
    for (const auto& c : cases) {
        auto value = Bytes(c.n, 7);
        auto buf = Write({{0x05, value}, {0x06, {0x03}}});
        size_t pos = 0;
        for (size_t f : c.fragments) {
            ASSERT_LT(pos + 1, buf.size());
            EXPECT_EQ(buf[pos], 0x05);
            EXPECT_EQ(buf[pos + 1], f) << c.n;
            // Two header bytes precede each fragment: for 300, pos goes 0, 257, 304, where the
            // 0x06 item starts.
            pos += 2 + f;
        }
        EXPECT_EQ(buf[pos], 0x06) << c.n;
        auto items = ReadAll(buf);
        ASSERT_EQ(items.size(), 2u) << c.n;
        EXPECT_EQ(items[0].first, 0x05);
        EXPECT_EQ(items[0].second, value);
        EXPECT_EQ(items[1].second, std::vector<uint8_t>{0x03});
    }
}

// Only a full 255-byte fragment is continued by the next one of its type; 10 bytes end the item.
TEST(TLV, SameTypeAfterShortItemIsASecondItem) {
    auto buf = Write({{0x01, Bytes(10, 0)}, {0x01, Bytes(3, 50)}});
    auto items = ReadAll(buf);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].second, Bytes(3, 50));
}

TEST(TLV, BoundsErrors) {
    // A type without a length, then lengths of 5 and 255 with one byte behind them.
    const std::vector<std::vector<uint8_t>> bad = {{0x01}, {0x01, 0x05, 0xAA}, {0x01, 0xFF, 0x00}};
    for (const auto& b : bad) {
        HAPError err = kHAPError_None;
        ReadAll(b, &err);
        EXPECT_EQ(err, kHAPError_InvalidData);
    }
    // A continuation fragment that runs past the end.
    auto buf = Write({{0x02, Bytes(255, 1)}});
    // The full fragment before makes this a continuation; it claims 16 bytes and has one.
    buf.push_back(0x02);
    buf.push_back(0x10);
    buf.push_back(0x00);
    HAPError err = kHAPError_None;
    ReadAll(buf, &err);
    EXPECT_EQ(err, kHAPError_InvalidData);
}

TEST(TLV, ListsAndGetAll) {
    std::vector<uint8_t> buf(512);
    HAPTLVWriter w;
    HAPTLVWriterCreate(&w, buf.data(), buf.size());
    ASSERT_EQ(HAPTLVWriterAppend(&w, kHAPPairingTLVType_Identifier, "alice", 5), 0);
    ASSERT_EQ(HAPTLVWriterAppendUInt8(&w, kHAPPairingTLVType_Permissions, 1), 0);
    ASSERT_EQ(HAPTLVWriterAppendSeparator(&w), 0);
    ASSERT_EQ(HAPTLVWriterAppend(&w, kHAPPairingTLVType_Identifier, "bob", 3), 0);
    ASSERT_EQ(HAPTLVWriterAppendUInt8(&w, kHAPPairingTLVType_Permissions, 0), 0);

    HAPTLVReader r;
    HAPTLVReaderCreate(&r, buf.data(), w.numBytes);
    HAPTLV id{kHAPPairingTLVType_Identifier, {}}, perm{kHAPPairingTLVType_Permissions, {}};
    // The null pointer ends the list of requested types.
    HAPTLV* want[] = {&id, &perm, nullptr};
    bool separator = false;
    ASSERT_EQ(HAPTLVReaderGetAll(&r, want, &separator), 0);
    EXPECT_TRUE(separator);
    EXPECT_EQ(std::string(static_cast<const char*>(id.value.bytes), id.value.numBytes), "alice");
    EXPECT_EQ(*static_cast<const uint8_t*>(perm.value.bytes), 1);
    // Resumes after the separator and refills the same `id` and `perm`, so the first record has to
    // be checked before this call.
    ASSERT_EQ(HAPTLVReaderGetAll(&r, want, &separator), 0);
    EXPECT_FALSE(separator);
    EXPECT_EQ(std::string(static_cast<const char*>(id.value.bytes), id.value.numBytes), "bob");
    EXPECT_EQ(*static_cast<const uint8_t*>(perm.value.bytes), 0);
}

TEST(TLV, GetAllRefusesARequestedTypeTwice) {
    // The 0x03 between keeps the two 0x06 items from being neighbours.
    auto buf = Write({{0x06, {1}}, {0x03, {9}}, {0x06, {3}}});
    HAPTLVReader r;
    HAPTLVReaderCreate(&r, buf.data(), buf.size());
    HAPTLV state{0x06, {}};
    HAPTLV* want[] = {&state, nullptr};
    EXPECT_EQ(HAPTLVReaderGetAll(&r, want), kHAPError_InvalidData);
    // An unrequested type may repeat.
    buf = Write({{0x03, {1}}, {0x06, {1}}, {0x03, {3}}});
    HAPTLVReaderCreate(&r, buf.data(), buf.size());
    EXPECT_EQ(HAPTLVReaderGetAll(&r, want), kHAPError_None);
    ASSERT_NE(state.value.bytes, nullptr);
}

TEST(TLV, WriterOverflowLeavesBufferUnchanged) {
    for (size_t n : {10u, 300u}) {
        std::vector<uint8_t> buf(n + 1, 0xEE);  // one byte short of the item
        HAPTLVWriter w;
        HAPTLVWriterCreate(&w, buf.data(), buf.size());
        ASSERT_EQ(HAPTLVWriterAppend(&w, 0x01, nullptr, 0), 0);
        // Taken after the empty item, which uses 2 bytes. With n = 300, 299 remain and 304 are
        // needed: the first fragment of 257 would fit, so a writer that checked fragment by
        // fragment would change the buffer.
        auto before = buf;
        auto value = Bytes(n, 0);
        EXPECT_EQ(HAPTLVWriterAppend(&w, 0x02, value.data(), value.size()), kHAPError_OutOfResources);
        EXPECT_EQ(w.numBytes, 2u);
        EXPECT_EQ(buf, before);
    }
}

TEST(TLV, SeededRandomRoundTrip) {
    std::mt19937 rng(42);
    for (int round = 0; round < 200; round++) {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> items;
        // Enough for the largest round: 7 items of 699 bytes, each with three 2-byte headers, make
        // 4935.
        std::vector<uint8_t> buf(8192);
        HAPTLVWriter w;
        HAPTLVWriterCreate(&w, buf.data(), buf.size());
        int count = static_cast<int>(rng() % 8);
        for (int i = 0; i < count; i++) {
            // Neighbours of the same type would join, so types alternate.
            uint8_t type = static_cast<uint8_t>(i % 2 == 0 ? rng() % 0xFE : 0xFE);
            std::vector<uint8_t> value = Bytes(rng() % 700, static_cast<uint8_t>(rng()));
            ASSERT_EQ(HAPTLVWriterAppend(&w, type, value.data(), value.size()), 0);
            items.push_back({type, value});
        }
        buf.resize(w.numBytes);
        EXPECT_EQ(ReadAll(buf), items) << round;
    }
}

}  // namespace
