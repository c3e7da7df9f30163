/*
 * Hashes text byte by byte: XOR first, then a multiplication wrapping modulo 2^64.
 */
#include "utils/Fnv1a.h"

namespace zk::utils {

uint64_t Fnv1a64(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace zk::utils
