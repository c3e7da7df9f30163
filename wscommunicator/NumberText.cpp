/*
 * Formats integers and doubles with std::to_chars into stack buffers and returns the text up to
 * the end pointer it reports.
 */
#include "wscommunicator/NumberText.h"

#include <charconv>
#include <cmath>

namespace zk::wscommunicator {

std::string IntText(int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string TwoDecimalsText(double value) {
    if (!std::isfinite(value)) return std::string();
    char buffer[400];  // enough for the largest double in fixed form
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) return std::string();
    return std::string(buffer, result.ptr);
}

}  // namespace zk::wscommunicator
