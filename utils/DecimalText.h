#pragma once
// Strict reading of unsigned 64-bit decimal texts (stored accessory IDs and
// the visibility lists): digits only, nothing before or after them.
#include <cstdint>
#include <string>

namespace zk::utils {

// True when `text` is 1 to 20 decimal digits whose value is at most
// 18446744073709551615; `out` is written only then. No sign, blank, prefix,
// exponent or trailing character is accepted, and nothing throws.
bool ParseDecimalUInt64(const std::string& text, uint64_t& out);

}  // namespace zk::utils
