#pragma once
// Hex vectors as byte vectors for the HAP layer's tests.
#include <cstdint>
#include <string>
#include <vector>

#include "support/NodePeer.h"

namespace hk::test {

inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::string b = FromHex(hex);
    return std::vector<uint8_t>(b.begin(), b.end());
}

inline std::string HexOf(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
inline std::string HexOf(const uint8_t* p, size_t n) { return ToHex(p, n); }

}  // namespace hk::test
