#pragma once
#include <cstdint>
#include <string_view>

namespace zk::utils {

// FNV-1a, 64 bits: a stable hash of a text. The same bytes always give the
// same value, on every build and platform, so it may be stored.
uint64_t Fnv1a64(std::string_view text);

}  // namespace zk::utils
