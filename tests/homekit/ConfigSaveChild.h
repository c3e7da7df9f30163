#pragma once
// Shared by the configuration store's crash test and its saving child
// (ConfigSaveChild.cpp): what round `n` of the child stores.
#include <string>

namespace hk::test {

// Round n stores "serial" = n and this text under "visibleAccessories.json"
// without saving, then "user" = n with saving. The text is large enough that
// a kill often lands inside a write, and holds n so that a mixed file shows.
inline std::string ConfigSavePayload(long n) {
    std::string text;
    const std::string piece = "[{\"aid\":\"" + std::to_string(n) + "\",\"name\":\"A/B\"}]";
    while (text.size() < 32768) text += piece;
    return text;
}

}  // namespace hk::test
