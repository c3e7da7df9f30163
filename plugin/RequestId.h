#pragma once
// Request ids of the cloud OAuth client. An id is both the OAuth "state" and
// the handle that fetches the user's code, so it must not be guessable:
// random UUID texts (version 4) from the kernel's random source.
#include <cstddef>
#include <string>

namespace zk::plugin {

// Fills `size` bytes; false when the source failed.
using RandomFill = bool (*)(void* buffer, size_t size);

// getrandom(2), retried on EINTR and short reads.
bool KernelRandom(void* buffer, size_t size);

// 36 lower-case characters, 8-4-4-4-12, with the version nibble 4 and the
// variant bits 10: 122 random bits. False, with `id` untouched, when the
// random source fails.
bool NewRequestId(std::string& id, RandomFill fill = KernelRandom);

}  // namespace zk::plugin
