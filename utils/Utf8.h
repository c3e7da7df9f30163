#pragma once
// Cutting UTF-8 text to a byte limit without splitting a character.
#include <cstddef>
#include <string>

namespace zk::utils {

// How many of the first `length` bytes of `text` to keep so that at most
// `maxBytes` remain and no UTF-8 character is cut: when the first byte left
// out is a continuation byte (10xxxxxx), the cut moves back to the start of
// that character, never more than 3 bytes. Limits stay in bytes.
size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes);

// `text` cut by the rule above.
std::string Utf8Truncate(const std::string& text, size_t maxBytes);

}  // namespace zk::utils
