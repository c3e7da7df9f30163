#include "utils/Utf8.h"

namespace zk::utils {

namespace {
constexpr size_t kMaxContinuationBytes = 3;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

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

}  // namespace zk::utils
