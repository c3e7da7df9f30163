#pragma once
// The controller's binary records: the 8-byte message header, the binary
// uuid and the two state tables. Pure functions over bytes; the session
// decides what to do with the entries.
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

// A message of exactly 8 bytes whose first byte is 3 is a header; `out` is
// written only then.
bool ParseHeader(const std::string& message, WsBinHdr& out);

// Value table: length/24 entries (remainder ignored), never more than the
// payload holds. Calls `visit(uuid text, value)` in table order; returns the
// number of entries visited.
using ValueEntryVisitor = std::function<void(const std::string& uuid, double value)>;
size_t DecodeValueTable(const WsBinHdr& header, const std::string& payload, const ValueEntryVisitor& visit);

// Text table: the header's length read as signed 32-bit (0 or less: no
// entries), bounded by the payload. An entry whose head or text would reach
// past the bytes to read ends the table.
using TextEntryVisitor = std::function<void(const std::string& uuid, const std::string& text)>;
size_t DecodeTextTable(const WsBinHdr& header, const std::string& payload, const TextEntryVisitor& visit);

}  // namespace zk::wscommunicator
