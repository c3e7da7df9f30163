#pragma once
// Numbers in command texts, written without the process locale: a German
// LC_NUMERIC would turn "%.2f" into "21,46", which the controller does not
// read as a number.
#include <cstdint>
#include <string>

namespace zk::wscommunicator {

// Decimal, "-" for negatives, no padding (the "%d" form).
std::string IntText(int64_t value);
// Fixed with two decimals, rounded as "%.2f" rounds in the C locale
// (21.456 -> "21.46", -0.001 -> "-0.00"). Callers pass finite values only;
// a non-finite one gives an empty text.
std::string TwoDecimalsText(double value);

}  // namespace zk::wscommunicator
