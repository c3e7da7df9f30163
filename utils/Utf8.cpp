#include "utils/Utf8.h"

namespace zk::utils {

namespace {
constexpr size_t kMaxContinuationBytes = 3;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool InRange(char c, unsigned char low, unsigned char high) {
    const auto b = static_cast<unsigned char>(c);
    return b >= low && b <= high;
}
}  // namespace

size_t Utf8CharLength(const char* text, size_t length, size_t& skip) {
    skip = 1;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    // The sequence's length and the range of its second byte; later bytes
    // are plain continuation bytes.
    size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, C0, C1 or F5 to FF
    }
    for (size_t k = 1; k < need; k++) {
        const bool ok = k < length && (k == 1 ? InRange(text[k], low, high) : IsContinuation(text[k]));
        if (!ok) {
            skip = k;
            return 0;
        }
    }
    return need;
}

size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes) {
    if (!text || length <= maxBytes) return text ? length : 0;
    size_t n = maxBytes;
    for (size_t back = 0; back < kMaxContinuationBytes && n > 0 && IsContinuation(text[n]); back++) n--;
    // text[n] is now the first byte of the character that did not fit (or,
    // in malformed text, the limit of the walk back).
    return n;
}

std::string Utf8Truncate(const std::string& text, size_t maxBytes) {
    return text.substr(0, Utf8CutLength(text.data(), text.size(), maxBytes));
}

std::string Utf8Valid(const std::string& text, size_t maxBytes) {
    std::string valid;
    valid.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    for (size_t i = 0; i < text.size() && valid.size() < maxBytes;) {
        size_t skip;
        const size_t n = Utf8CharLength(text.data() + i, text.size() - i, skip);
        if (n) {
            valid.append(text, i, n);
            i += n;
        } else {
            valid += kUtf8Replacement;
            i += skip;
        }
    }
    // Now valid: the cut lands on a character boundary.
    return Utf8Truncate(valid, maxBytes);
}

}  // namespace zk::utils
