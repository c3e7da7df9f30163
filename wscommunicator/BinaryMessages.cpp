/*
 * Decodes a message header and the value and text tables that follow it, and converts uuids
 * between raw bytes, text and a two-part key. A table is walked up to the smaller of the header's
 * length and the bytes present, and each complete entry goes to a visitor. The uuid helpers share
 * one layout: numbers of 4, 2 and 2 bytes, then 8 bytes in text order.
 */
#include "wscommunicator/BinaryMessages.h"

#include <algorithm>
#include <cstring>

namespace zk::wscommunicator {

namespace {
using detail::ReadDoubleLE;
using detail::ReadU32;
uint16_t ReadU16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The value of each lower-case hex digit; 0xFF for every other byte. Every
// state's uuid text is read once per load, so a table beats the branches.
struct xHexTable {
    unsigned char value[256];
    xHexTable() {
        for (unsigned char& v : value) v = 0xFF;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
    }
};
const xHexTable kHexTable;

// `n` hex digits (most significant first) into the bytes `out`, written
// least significant first when `littleEndian`, else in text order.
bool HexBytes(const char* text, int n, unsigned char* out, bool littleEndian) {
    // Collects faults without a branch per digit: a valid digit is at most 0x0F, so only the 0xFF
    // of a foreign byte sets upper bits. `out` is written even when the result is false.
    unsigned bad = 0;
    for (int i = 0; i < n / 2; ++i) {
        unsigned hi = kHexTable.value[static_cast<unsigned char>(text[2 * i])];
        unsigned lo = kHexTable.value[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= (hi | lo) & 0xF0;
        // With `littleEndian`, "0f1a2b3c" is stored as 3c 2b 1a 0f.
        out[littleEndian ? n / 2 - 1 - i : i] = static_cast<unsigned char>(hi << 4 | (lo & 0x0F));
    }
    return bad == 0;
}

const char kHex[] = "0123456789abcdef";

// Writes `n` hex digits of `v`, most significant first.
char* PutHex(char* out, uint32_t v, int n) {
    // Filled from the back, as the lowest digit comes off first: 0x1f with n = 4 gives "001f". No
    // terminator is written; the result points behind the last digit, where the caller goes on.
    for (int i = n - 1; i >= 0; --i) {
        out[i] = kHex[v & 0xF];
        v >>= 4;
    }
    return out + n;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

double detail::ReadDoubleLE(const unsigned char* p) {
    uint64_t bits = 0;
    // Starting at the top byte makes the result independent of the machine's byte order.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

xUuidKey UuidKeyFromBytes(const unsigned char* bytes) {
    xUuidKey k;
    // The halves take the machine's own byte order, so keys are for comparing within the process.
    // Keys from text also pass through here and therefore match keys from bytes.
    std::memcpy(&k.first, bytes, 8);
    std::memcpy(&k.second, bytes + 8, 8);
    return k;
}

bool UuidKeyFromText(const std::string& text, xUuidKey& out) {
    // The length is tested first, which makes the three index accesses valid. The last 16 digits
    // form one group without a dash.
    if (text.size() != kUuidTextLength || text[8] != '-' || text[13] != '-' || text[18] != '-') return false;
    const char* t = text.data();
    unsigned char bytes[16];
    // Decoded into a local buffer, so `out` stays unchanged on failure. Upper-case digits fail
    // too, as the table knows only lower case.
    if (!HexBytes(t, 8, bytes, true) || !HexBytes(t + 9, 4, bytes + 4, true) ||
        !HexBytes(t + 14, 4, bytes + 6, true) || !HexBytes(t + 19, 16, bytes + 8, false))
        return false;
    out = UuidKeyFromBytes(bytes);
    return true;
}

puuid PuuidFromBytes(const unsigned char* bytes) {
    puuid id{};
    id.data1 = ReadU32(bytes);
    id.data2 = ReadU16(bytes + 4);
    id.data3 = ReadU16(bytes + 6);
    std::memcpy(id.data4, bytes + 8, 8);
    return id;
}

std::string UuidToString(const puuid* id) {
    // Hand-written hex: this runs once per table entry.
    char text[kUuidTextLength];
    char* p = PutHex(text, id->data1, 8);
    *p++ = '-';
    p = PutHex(p, id->data2, 4);
    *p++ = '-';
    p = PutHex(p, id->data3, 4);
    *p++ = '-';
    for (uint8_t b : id->data4) p = PutHex(p, b, 2);
    return std::string(text, kUuidTextLength);
}

void UuidBytesToText(const unsigned char* bytes, char out[kUuidTextLength]) {
    char* p = PutHex(out, ReadU32(bytes), 8);
    *p++ = '-';
    p = PutHex(p, ReadU16(bytes + 4), 4);
    *p++ = '-';
    p = PutHex(p, ReadU16(bytes + 6), 4);
    *p++ = '-';
    for (int i = 8; i < 16; ++i) p = PutHex(p, bytes[i], 2);
}

bool ParseHeader(const std::string& message, WsBinHdr& out) {
    // The size must match exactly, and it is tested before the first byte is read.
    if (message.size() != sizeof(WsBinHdr) || static_cast<unsigned char>(message[0]) != 3) return false;
    const unsigned char* p = Bytes(message);
    out.type = p[0];
    out.identifier = p[1];
    out.info = p[2];
    out.reserved = p[3];
    out.length = ReadU32(p + 4);
    return true;
}

size_t DecodeValueTable(const WsBinHdr& header, const std::string& payload, const ValueEntryVisitor& visit) {
    // The division drops an incomplete entry at the end.
    uint64_t count = std::min<uint64_t>(header.length, payload.size()) / kValueEntrySize;
    const unsigned char* p = Bytes(payload);
    // One string serves all entries and is overwritten for the next, so a visitor that keeps the
    // uuid needs a copy.
    std::string uuid(kUuidTextLength, '0');
    for (uint64_t i = 0; i < count; ++i, p += kValueEntrySize) {
        UuidBytesToText(p, uuid.data());
        visit(uuid, ReadDoubleLE(p + 16));
    }
    return static_cast<size_t>(count);
}

size_t DecodeTextTable(const WsBinHdr& header, const std::string& payload, const TextEntryVisitor& visit) {
    // Taken as signed: a length of 0x80000000 or more turns negative and yields no entries.
    int32_t declared = static_cast<int32_t>(header.length);
    if (declared <= 0) return 0;
    uint64_t end = std::min<uint64_t>(uint64_t(declared), payload.size());
    const unsigned char* base = Bytes(payload);
    std::string uuid(kUuidTextLength, '0');
    std::string text;
    uint64_t pos = 0;
    size_t visited = 0;
    while (pos + kTextEntryHeadSize <= end) {
        uint64_t len = ReadU32(base + pos + 32);
        uint64_t textStart = pos + kTextEntryHeadSize;
        // The sum is 64-bit, so even a length of 0xFFFFFFFF cannot wrap past this test. A text
        // that runs over the end stops the walk; entries already visited still count.
        if (textStart + len > end) break;
        UuidBytesToText(base + pos, uuid.data());
        text.assign(reinterpret_cast<const char*>(base + textStart), static_cast<size_t>(len));
        visit(uuid, text);
        ++visited;
        // Texts are padded to a multiple of 4: length 5 advances by 8, length 8 by 8. If the last
        // padding is absent, pos passes `end` and the loop stops.
        pos = textStart + ((len + 3) & ~uint64_t(3));
    }
    return visited;
}

}  // namespace zk::wscommunicator
