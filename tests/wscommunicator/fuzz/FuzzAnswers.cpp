// Fuzz target of the controller's text answers.
#include <cstdint>
#include <string>

#include "wscommunicator/WsUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zk::wscommunicator;
    // The length is passed along, so input with NUL bytes arrives whole.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string control, value, code;
    // Results are ignored; only a crash or an escaping exception counts.
    ParseResponse(text, control, value, code);
    GetResponseValue(text, true);
    picojson::value out;
    GetJsonFromValueResponse(text, out);
    return 0;
}
