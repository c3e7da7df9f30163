#pragma once
// The controller's binary records: the 8-byte message header, the binary
// uuid and the two state tables. Pure functions over bytes; the session
// decides what to do with the entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zk::wscommunicator {

// Header that announces the next message. On the wire: type (always 3),
// identifier, info, reserved, then the payload length as u32 little-endian.
struct WsBinHdr {
    uint8_t type;
    uint8_t identifier;
    uint8_t info;
    uint8_t reserved;
    uint32_t length;
};
static_assert(sizeof(WsBinHdr) == 8, "WsBinHdr is 8 bytes on the wire");

enum : uint8_t {
    kHdrText = 0,
    kHdrFile = 1,
    kHdrValueTable = 2,
    kHdrTextTable = 3,
    kHdrOutOfService = 5,
    kHdrKeepalive = 6,
};

// Binary uuid: data1..3 are little-endian on the wire, data4 is 8 bytes in order.
struct puuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(puuid) == 16, "puuid is 16 bytes on the wire");

constexpr size_t kUuidTextLength = 35;
constexpr size_t kValueEntrySize = 24;
constexpr size_t kTextEntryHeadSize = 36;

// Decodes 16 wire bytes.
puuid PuuidFromBytes(const unsigned char* bytes);
// "%08x-%04x-%04x-%02x...%02x": 35 lower-case characters.
std::string UuidToString(const puuid* id);
// The same text straight from 16 wire bytes, without building a puuid.
void UuidBytesToText(const unsigned char* bytes, char out[kUuidTextLength]);

// The 16 wire bytes of a uuid as two words: the key of the session's state
// index, so that a table entry is looked up without building its text.
struct xUuidKey {
    uint64_t first = 0, second = 0;
    bool operator==(const xUuidKey& o) const { return first == o.first && second == o.second; }
};
// Every key bit reaches the low bits (uuids differ in a few bytes anywhere).
struct xUuidKeyHash {
    static uint64_t Mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    size_t operator()(const xUuidKey& k) const {
        return static_cast<size_t>(Mix(k.first ^ Mix(k.second + 0x9E3779B97F4A7C15ull)));
    }
};
xUuidKey UuidKeyFromBytes(const unsigned char* bytes);
// The key of a uuid text, only when the text is exactly what UuidToString
// gives for some bytes (35 characters, lower-case hex, dashes in place):
// no table entry can name any other text.
bool UuidKeyFromText(const std::string& text, xUuidKey& out);

// A message of exactly 8 bytes whose first byte is 3 is a header; `out` is
// written only then.
bool ParseHeader(const std::string& message, WsBinHdr& out);

// Value table: length/24 entries (remainder ignored), never more than the
// payload holds. Calls `visit(uuid text, value)` in table order; returns the
// number of entries visited.
using ValueEntryVisitor = std::function<void(const std::string& uuid, double value)>;
size_t DecodeValueTable(const WsBinHdr& header, const std::string& payload, const ValueEntryVisitor& visit);
// The same walk with each entry's key: `visit(const xUuidKey&, double)`.
template <typename F>
size_t ForEachValueEntry(const WsBinHdr& header, const std::string& payload, F&& visit);

// Text table: the header's length read as signed 32-bit (0 or less: no
// entries), bounded by the payload. An entry whose head or text would reach
// past the bytes to read ends the table.
using TextEntryVisitor = std::function<void(const std::string& uuid, const std::string& text)>;
size_t DecodeTextTable(const WsBinHdr& header, const std::string& payload, const TextEntryVisitor& visit);
// The same walk with each entry's key and the 16 uuid bytes:
// `visit(const xUuidKey&, const unsigned char* uuidBytes, const std::string& text)`.
template <typename F>
size_t ForEachTextEntry(const WsBinHdr& header, const std::string& payload, F&& visit);

// ------------------------------------------------------------------ inline

namespace detail {
inline uint32_t ReadU32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
double ReadDoubleLE(const unsigned char* p);
}  // namespace detail

template <typename F>
size_t ForEachValueEntry(const WsBinHdr& header, const std::string& payload, F&& visit) {
    uint64_t count = std::min<uint64_t>(header.length, payload.size()) / kValueEntrySize;
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    for (uint64_t i = 0; i < count; ++i, p += kValueEntrySize)
        visit(UuidKeyFromBytes(p), detail::ReadDoubleLE(p + 16));
    return static_cast<size_t>(count);
}

template <typename F>
size_t ForEachTextEntry(const WsBinHdr& header, const std::string& payload, F&& visit) {
    int32_t declared = static_cast<int32_t>(header.length);
    if (declared <= 0) return 0;
    uint64_t end = std::min<uint64_t>(uint64_t(declared), payload.size());
    const auto* base = reinterpret_cast<const unsigned char*>(payload.data());
    std::string text;
    uint64_t pos = 0;
    size_t visited = 0;
    while (pos + kTextEntryHeadSize <= end) {
        uint64_t len = detail::ReadU32(base + pos + 32);
        uint64_t textStart = pos + kTextEntryHeadSize;
        if (textStart + len > end) break;
        text.assign(reinterpret_cast<const char*>(base + textStart), static_cast<size_t>(len));
        visit(UuidKeyFromBytes(base + pos), base + pos, text);
        ++visited;
        pos = textStart + ((len + 3) & ~uint64_t(3));
    }
    return visited;
}

}  // namespace zk::wscommunicator
