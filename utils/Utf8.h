#pragma once
// UTF-8 texts for HomeKit: made valid, and cut to a byte limit without
// splitting a character.
#include <cstddef>
#include <string>

namespace zk::utils {

// The replacement character U+FFFD in UTF-8.
constexpr const char kUtf8Replacement[] = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed UTF-8 character that starts `text`
// (`length` bytes available), or 0 when an ill-formed sequence starts there;
// `skip` is then the length (1 to 3) of its maximal subpart, which one U+FFFD
// replaces (the Unicode standard's recommended practice). Overlong forms,
// surrogates, values above U+10FFFF, stray continuation bytes and sequences
// that end early are ill-formed. `length` must be at least 1.
size_t Utf8CharLength(const char* text, size_t length, size_t& skip);

// How many of the first `length` bytes of `text` to keep so that at most
// `maxBytes` remain and no UTF-8 character is cut: when the first byte left
// out is a continuation byte (10xxxxxx), the cut moves back to the start of
// that character, never more than 3 bytes. Limits stay in bytes.
size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes);

// `text` cut by the rule above.
std::string Utf8Truncate(const std::string& text, size_t maxBytes);

// `text` made valid UTF-8 (every ill-formed sequence replaced by U+FFFD),
// then cut to `maxBytes` on whole characters. Every text that HomeKit is
// given goes through this.
std::string Utf8Valid(const std::string& text, size_t maxBytes = std::string::npos);

}  // namespace zk::utils
