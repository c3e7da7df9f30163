/*
 * Turns values into bytes for a websocket connection: the handshake's accept text, frame heads,
 * 8-byte headers, value and text tables, and JSON string literals. The functions share no state
 * and return plain strings, so a caller joins their results by appending. PutLE writes the
 * little-endian numbers of headers and tables, while frame lengths and the last part of a uuid go
 * out with the highest byte first. Both table encoders take their 16-byte ids from
 * UuidTextToBytes, and message splitting passes through EncodeFrame to EncodeFrameHead.
 */
#include "WireEncoding.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace zk::tools {

std::string Base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Three bytes make one 24-bit number, cut into four 6-bit indexes: 01 02 03 gives 0, 16, 8, 3,
    // so "AQID".
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // The loop leaves 0, 1 or 2 bytes. Missing bits count as zero and '=' fills the group up to
    // four characters: a single FF becomes "/w==".
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(p[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string WebsocketAcceptFor(const std::string& key) {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty result means the digest failed. Otherwise the raw 20 digest bytes, not their hex
    // text, are encoded, which gives 28 characters.
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return std::string();
    return Base64Encode(std::string(reinterpret_cast<char*>(digest), len));
}

namespace {
// The caller guarantees that pos + n lies within s, and n must not exceed 16 or the first digits
// are shifted out of the result.
bool HexValue(const std::string& s, size_t pos, size_t n, uint64_t& out) {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        out = (out << 4) | uint64_t(d);
    }
    return true;
}

// Lowest byte first, whatever the host's byte order: 0x0102 in 4 bytes gives 02 01 00 00.
void PutLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}
}  // namespace

bool UuidTextToBytes(const std::string& text, std::string& out) {
    // The length check comes first, so the indexes here and in HexValue stay inside the text.
    if (text.size() != 35 || text[8] != '-' || text[13] != '-' || text[18] != '-') return false;
    uint64_t d1, d2, d3, d4;
    if (!HexValue(text, 0, 8, d1) || !HexValue(text, 9, 4, d2) || !HexValue(text, 14, 4, d3) ||
        !HexValue(text, 19, 16, d4))
        return false;
    std::string b;
    PutLE(b, d1, 4);
    PutLE(b, d2, 2);
    PutLE(b, d3, 2);
    for (int i = 7; i >= 0; --i) b += char((d4 >> (8 * i)) & 0xFF);
    // Assigned only after every group has parsed, so a failed call leaves the caller's string as
    // it was.
    out = b;
    return true;
}

std::string EncodeHeader(uint8_t identifier, uint32_t length) {
    std::string h;
    h += char(3);
    h += char(identifier);
    h += char(0);
    h += char(0);
    PutLE(h, length, 4);
    return h;
}

std::string EncodeValueTable(const std::vector<std::pair<std::string, double>>& entries) {
    std::string out;
    for (const auto& [uuid, value] : entries) {
        std::string id;
        // An id that does not parse becomes 16 zero bytes, which keeps each record at 24 bytes and
        // the later ones aligned.
        if (!UuidTextToBytes(uuid, id)) id.assign(16, '\0');
        out += id;
        uint64_t bits;
        // Copies the bit pattern of the double instead of converting its value: 1.0 ends up as 00
        // 00 00 00 00 00 F0 3F.
        std::memcpy(&bits, &value, sizeof bits);
        PutLE(out, bits, 8);
    }
    return out;
}

std::string EncodeTextTable(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    for (const auto& [uuid, text] : entries) {
        std::string id;
        if (!UuidTextToBytes(uuid, id)) id.assign(16, '\0');
        out += id;
        out.append(16, '\0');  // icon uuid, unused
        PutLE(out, text.size(), 4);
        out += text;
        // The length field above holds the unpadded size. Five bytes of text get 3 zeros; for 8
        // bytes the outer % 4 turns 4 into 0, so none are added.
        out.append((4 - text.size() % 4) % 4, '\0');
    }
    return out;
}

std::string EncodeFrame(uint8_t opcode, bool fin, const std::string& payload) {
    return EncodeFrameHead(opcode, fin, payload.size()) + payload;
}

std::string EncodeFrameHead(uint8_t opcode, bool fin, uint64_t n) {
    std::string f;
    f += char((fin ? 0x80 : 0x00) | (opcode & 0x0F));
    // The shortest of three length forms is used. 125 fits in the byte itself; 300 becomes 126,
    // 01, 2C; from 65536 on, 127 and eight bytes follow.
    if (n < 126) {
        f += char(n);
    } else if (n < 65536) {
        f += char(126);
        f += char((n >> 8) & 0xFF);
        f += char(n & 0xFF);
    } else {
        f += char(127);
        for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xFF);
    }
    return f;
}

std::string EncodeMessageFrames(uint8_t opcode, const std::string& payload, size_t frameSize) {
    if (frameSize == 0 || payload.size() <= frameSize) return EncodeFrame(opcode, true, payload);
    std::string out;
    // Ten bytes with frameSize 4 become frames of 4, 4 and 2 bytes.
    for (size_t pos = 0; pos < payload.size(); pos += frameSize) {
        bool last = pos + frameSize >= payload.size();
        out += EncodeFrame(pos == 0 ? opcode : 0, last, payload.substr(pos, frameSize));
    }
    return out;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    // Unsigned matters here: as a signed char, a UTF-8 byte from 0x80 up would be negative and
    // fall into the escape branch below 0x20.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace zk::tools
