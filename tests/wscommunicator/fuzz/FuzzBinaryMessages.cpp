// Fuzz target of the binary records: the input is a message as received;
// its first 8 bytes double as a header for the table decoders.
#include <cstdint>
#include <string>

#include "wscommunicator/BinaryMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zk::wscommunicator;
    std::string message(reinterpret_cast<const char*>(data), size);
    WsBinHdr h{};
    ParseHeader(message, h);
    if (size >= 8) {
        ParseHeader(message.substr(0, 8), h);
        std::string payload = message.substr(8);
        size_t sum = 0;
        DecodeValueTable(h, payload, [&](const std::string& u, double) { sum += u.size(); });
        DecodeTextTable(h, payload,
                        [&](const std::string& u, const std::string& t) { sum += u.size() + t.size(); });
        if (size >= 16) {
            puuid id = PuuidFromBytes(data);
            sum += UuidToString(&id).size();
        }
        (void)sum;
    }
    return 0;
}
