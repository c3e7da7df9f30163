/*
 * Builds binary messages byte by byte and checks how headers, value tables and text tables are
 * decoded, and how identifiers become text and index keys. The helpers at the top write entries in
 * the layout the decoders read, so a change to the layout must be made in both. Decoders hand each
 * entry to a callback, which the tests use to collect results. Declared lengths are set apart from
 * the real sizes, so that a header or an entry can claim more or less than is there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "wscommunicator/BinaryMessages.h"
#include "wscommunicator/StateIndex.h"

using namespace zk::wscommunicator;

namespace {
// Takes ints because a braced list of chars would refuse values above 127 where char is signed.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += char(v);
    return s;
}
// Sixteen different bytes, so each one's place in the text can be followed.
std::string Seq16() {
    std::string s;
    for (int i = 1; i <= 16; ++i) s += char(i);
    return s;
}
void PutU32(std::string& s, uint32_t v) {
    // Lowest byte first: 5 becomes 05 00 00 00.
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}
// One entry takes 24 bytes: 16 for the identifier and 8 for the double.
std::string ValueEntry(const std::string& id, double v) {
    std::string s = id;
    unsigned char b[8];
    std::memcpy(b, &v, 8);  // the build hosts are little-endian
    s.append(reinterpret_cast<char*>(b), 8);
    return s;
}
// Layout: 16 bytes of identifier, 16 zero bytes, 4 bytes of length, then the text. The length is a
// parameter of its own so that an entry can state a false one.
std::string TextEntry(const std::string& id, const std::string& text, uint32_t declared) {
    std::string s = id + std::string(16, '\0');
    PutU32(s, declared);
    s += text;
    // Fills the text up to a multiple of four: 5 bytes get 3 zeros, and the outer remainder keeps
    // a text of 4 from getting 4 more.
    s.append((4 - text.size() % 4) % 4, '\0');
    return s;
}
WsBinHdr Hdr(uint8_t id, uint32_t len) { return WsBinHdr{3, id, 0, 0, len}; }

std::vector<std::pair<std::string, std::string>> Texts(const WsBinHdr& h, const std::string& payload) {
    std::vector<std::pair<std::string, std::string>> out;
    DecodeTextTable(h, payload, [&](const std::string& u, const std::string& t) { out.emplace_back(u, t); });
    return out;
}
}  // namespace

TEST(BinaryRecords, UuidText) {
    std::string zero(16, '\0');
    puuid z = PuuidFromBytes(reinterpret_cast<const unsigned char*>(zero.data()));
    EXPECT_EQ(UuidToString(&z), "00000000-0000-0000-0000000000000000");
    std::string seq = Seq16();
    puuid s = PuuidFromBytes(reinterpret_cast<const unsigned char*>(seq.data()));
    // The first three groups are stored lowest byte first and therefore appear reversed: 01 02 03
    // 04 reads 04030201. The last eight bytes keep their order and have no hyphen between them,
    // which gives 35 characters instead of the usual 36.
    EXPECT_EQ(UuidToString(&s), "04030201-0605-0807-090a0b0c0d0e0f10");
    EXPECT_EQ(UuidToString(&s).size(), 35u);
    // Room for exactly the 35 characters and no closing zero byte, so the length must be given
    // when a string is made from it.
    char text[35];
    UuidBytesToText(reinterpret_cast<const unsigned char*>(seq.data()), text);
    EXPECT_EQ(std::string(text, 35), UuidToString(&s));
}

// The state index's key: the text of some bytes gives the key of those
// bytes; a text no table entry can name gives none.
TEST(BinaryRecords, UuidKeyOfTheCanonicalTextOnly) {
    for (const std::string& bytes : {Seq16(), std::string(16, '\0'), std::string(16, '\xff')}) {
        const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
        puuid id = PuuidFromBytes(raw);
        xUuidKey key;
        ASSERT_TRUE(UuidKeyFromText(UuidToString(&id), key)) << UuidToString(&id);
        EXPECT_TRUE(key == UuidKeyFromBytes(raw)) << UuidToString(&id);
    }
    xUuidKey key;
    // In turn: capital digits, one character short, one too many, a wrong separator, a letter that
    // is no hex digit, and nothing at all.
    for (const char* text : {"04030201-0605-0807-090A0B0C0D0E0F10", "04030201-0605-0807-090a0b0c0d0e0f1",
                             "04030201-0605-0807-090a0b0c0d0e0f100", "04030201x0605-0807-090a0b0c0d0e0f10",
                             "04030201-0605-0807-090a0b0c0d0e0fg0", ""})
        EXPECT_FALSE(UuidKeyFromText(text, key)) << text;
    xUuidKey a = UuidKeyFromBytes(reinterpret_cast<const unsigned char*>(Seq16().data()));
    std::string other = Seq16();
    // Only the last byte differs, so a comparison that left out the end of the key would fail
    // here.
    other[15] = 0;
    EXPECT_FALSE(a == UuidKeyFromBytes(reinterpret_cast<const unsigned char*>(other.data())));
}

// Keys that differ in one byte anywhere; growth; a key put twice; removals
// in any order leave every other key findable (the table closes the gaps);
// a removal that names another state changes nothing.
TEST(BinaryRecords, StateIndexFollowsPutsAndRemovals) {
    CStateIndex index;
    std::vector<int> cells(600);
    // The cells only lend distinct addresses; no CState exists there, so the pointers may be
    // compared but not followed.
    auto state = [&](size_t i) { return reinterpret_cast<CState*>(&cells[i % cells.size()]); };
    auto keyOf = [](size_t i) {
        std::string b(16, '\0');
        // One byte is set, its place from the remainder and its value from the quotient: 35 sets
        // byte 3 to 3. No two numbers below n give the same key.
        b[i % 16] = char(i / 16 + 1);
        return UuidKeyFromBytes(reinterpret_cast<const unsigned char*>(b.data()));
    };
    const size_t n = 16 * 37;
    EXPECT_EQ(index.Find(keyOf(0)), nullptr);
    index.Remove(keyOf(0), state(0));  // empty: nothing
    // Stores the neighbour's state first, so that the second round has something to replace; the
    // size must still be n afterwards.
    for (size_t i = 0; i < n; ++i) index.Put(keyOf(i), state(i + 1));
    for (size_t i = 0; i < n; ++i) index.Put(keyOf(i), state(i));  // replaces
    EXPECT_EQ(index.Size(), n);
    index.Remove(keyOf(3), state(4));  // another state: kept
    EXPECT_EQ(index.Find(keyOf(3)), state(3));
    std::vector<bool> gone(n);
    for (size_t step = 0; step < n; step += 3) {
        // 7919 shares no factor with n = 592, so no key is removed twice, yet the order jumps
        // about: step 0 removes key 0, step 3 removes key 77.
        size_t i = (step * 7919) % n;
        index.Remove(keyOf(i), state(i));
        gone[i] = true;
    }
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(index.Find(keyOf(i)), gone[i] ? nullptr : state(i)) << i;
    // This key's byte has the value 39, while the stored ones end at 37, so it was never put.
    EXPECT_EQ(index.Find(keyOf(n + 16)), nullptr);
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Find(keyOf(1)), nullptr);
}

TEST(BinaryRecords, HeaderIsExactlyEightBytesStartingWithThree) {
    WsBinHdr h{};
    // The last four bytes are the length, lowest first: 10 27 00 00 is 0x2710, or 10000.
    EXPECT_TRUE(ParseHeader(Bytes({3, 2, 7, 9, 0x10, 0x27, 0, 0}), h));
    EXPECT_EQ(h.identifier, 2);
    EXPECT_EQ(h.info, 7);
    EXPECT_EQ(h.length, 10000u);
    // Filled with nines so that a rejected message that still wrote to the header would be
    // noticed.
    WsBinHdr keep{9, 9, 9, 9, 9};
    for (const std::string& m : {Bytes({4, 2, 0, 0, 0, 0, 0, 0}), std::string("12345678"),
                                 Bytes({3, 2, 0, 0, 0, 0, 0}), Bytes({3, 2, 0, 0, 0, 0, 0, 0, 0})}) {
        EXPECT_FALSE(ParseHeader(m, keep));
        EXPECT_EQ(keep.type, 9);
    }
}

TEST(BinaryRecords, ValueTableCountsWholeEntriesWithinThePayload) {
    std::string id = Seq16();
    // Two entries of 24 bytes and two loose ones make 50; the remainder is too short for an entry
    // and is ignored.
    std::string payload = ValueEntry(id, 1.5) + ValueEntry(id, -2.0) + "xy";
    std::vector<double> seen;
    auto visit = [&](const std::string& u, double v) {
        EXPECT_EQ(u, "04030201-0605-0807-090a0b0c0d0e0f10");
        seen.push_back(v);
    };
    EXPECT_EQ(DecodeValueTable(Hdr(2, 50), payload, visit), 2u);
    EXPECT_EQ(seen, (std::vector<double>{1.5, -2.0}));
    // A declared length above the payload reads only what is there.
    EXPECT_EQ(DecodeValueTable(Hdr(2, 24 * 1000), payload.substr(0, 30), visit), 1u);
    EXPECT_EQ(DecodeValueTable(Hdr(2, 23), payload, visit), 0u);
    EXPECT_EQ(DecodeValueTable(Hdr(2, 0xFFFFFFFF), std::string(), visit), 0u);
}

// An entry's head takes 36 bytes and its padded text follows: "hello" gives 36 + 5 + 3 = 44, an
// empty text 36.
TEST(BinaryRecords, TextTableStrideAndBounds) {
    std::string id = Seq16();
    std::string five = TextEntry(id, "hello", 5);
    std::string empty = TextEntry(id, "", 0);
    EXPECT_EQ(five.size(), 44u);
    EXPECT_EQ(empty.size(), 36u);
    std::string both = five + empty + TextEntry(id, "abcd", 4);
    auto all = Texts(Hdr(3, uint32_t(both.size())), both);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].second, "hello");
    EXPECT_EQ(all[1].second, "");
    EXPECT_EQ(all[2].second, "abcd");

    // In the first case 36 + 0xFFFFFFF0 would wrap to 20 in 32 bits and seem to fit, so the bounds
    // check must not overflow. At a declared length of 40, "hello" would need 41 bytes and is
    // dropped, although the payload holds it. In the last case 20 bytes remain after the first
    // entry, too few for a head of 36.
    struct {
        const char* name;
        std::string payload;
        uint32_t declared;
        size_t expected;
    } cases[] = {
        {"length wrapping 32-bit arithmetic", TextEntry(id, "", 0xFFFFFFF0u) + std::string(64, 'x'), 1000, 0},
        {"negative as int32", both, 0x80000010u, 0},
        {"zero", both, 0, 0},
        {"declared beyond payload", five, 4096, 1},
        {"text beyond declared length", five, 40, 0},
        {"head cut", five + std::string(20, '\0'), 64, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Texts(Hdr(3, c.declared), c.payload).size(), c.expected) << c.name;
}
