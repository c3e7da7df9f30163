#pragma once
#include <cstdint>
#include <string>
#include <vector>

// RFC 4648 Base64 with the standard alphabet, no line breaks.
std::string base64_encode(const unsigned char* data, uint32_t length);

// Lenient decoder: stops at the first "=" or character outside the alphabet
// and never fails; callers check the length of the result.
std::vector<unsigned char> base64_decode(const std::string& text);
