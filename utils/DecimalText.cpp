/*
 * Turns a decimal text into a 64-bit number, digit by digit.
 */
#include "utils/DecimalText.h"

#include <limits>

namespace zk::utils {

bool ParseDecimalUInt64(const std::string& text, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        uint64_t digit = static_cast<uint64_t>(ch - '0');
        // After 1844674407370955161 a digit 5 passes, but 6 is refused: (kMax - 6) / 10 is
        // 1844674407370955160.
        if (value > (kMax - digit) / 10) return false;  // value * 10 + digit would pass the maximum
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace zk::utils
