/*
 * Turns 16 bytes from the given source into a UUID text, with the kernel loop as the default
 * source; a failed or absent source ends the call before the id is written.
 */
#include "plugin/RequestId.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace zk::plugin {

bool KernelRandom(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Zero bytes would leave size unchanged and the loop endless, so it counts as failure.
        if (n == 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool NewRequestId(std::string& id, RandomFill fill) {
    uint8_t b[16];
    if (!fill || !fill(b, sizeof b)) return false;
    // For example 0xff becomes 0x4f.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 0x0f];
    }
    id = std::move(text);
    return true;
}

}  // namespace zk::plugin
