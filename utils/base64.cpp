/*
 * Converts bytes to Base64 text and back by way of a 24-bit group, which is three bytes or four
 * 6-bit digits. DecodeChar() is the inverse of kAlphabet, so the two must change together.
 */
#include "utils/base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const unsigned char* data, uint32_t length) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((static_cast<size_t>(length) + 2) / 3 * 4);
    uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    uint32_t rest = length - i;
    // Eight bits need two digits, the second filled up with zero bits: the byte 0x4D becomes
    // "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<unsigned char> base64_decode(const std::string& text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int n = 0;
    for (unsigned char c : text) {
        int d = DecodeChar(c);
        if (d < 0) break;  // "=" or a foreign character ends the input
        acc = (acc << 6) | uint32_t(d);
        if (++n == 4) {
            out.push_back((acc >> 16) & 0xFF);
            out.push_back((acc >> 8) & 0xFF);
            out.push_back(acc & 0xFF);
            acc = 0;
            n = 0;
        }
    }
    // Three digits carry 18 bits. The shift stands in for the missing digit and puts the two bytes
    // in their usual places; the 2 spare bits are dropped. Padding is not needed: "TWE" and "TWE="
    // both give "Ma". A single left-over digit holds less than a byte and gives nothing.
    if (n == 3) {
        acc <<= 6;
        out.push_back((acc >> 16) & 0xFF);
        out.push_back((acc >> 8) & 0xFF);
    } else if (n == 2) {
        acc <<= 12;
        out.push_back((acc >> 16) & 0xFF);
    }
    return out;
}
