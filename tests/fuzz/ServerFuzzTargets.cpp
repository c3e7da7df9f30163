// Fuzz entry points of the server's parsers: the HTTP request path, the
// encrypted-frame decoder and the JSON reader. Under clang each is its own
// libFuzzer binary (HK_FUZZ_TARGET selects it); the replay test calls them all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hap/server/HAPHTTPRequestParser.h"
#include "hap/server/HAPJSON.h"
#include "hap/server/HAPSecureFrame.h"

extern "C" int HKFuzzHTTP(const uint8_t* data, size_t size) {
    // The same bytes whole and split in two, as partial reads deliver them.
    std::vector<hap::HTTPRequest> requests;
    hap::HTTPRequestParser whole;
    whole.Feed(reinterpret_cast<const char*>(data), size, &requests);
    hap::HTTPRequestParser split;
    size_t half = size / 2;
    if (split.Feed(reinterpret_cast<const char*>(data), half, &requests) ==
        hap::HTTPRequestParser::Result::Ok) {
        split.Feed(reinterpret_cast<const char*>(data) + half, size - half, &requests);
    }
    for (const auto& r : requests) {
        size_t q = r.target.find('?');
        std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
        uint64_t aid, iid;
        hap::ParseCharacteristicId(query, &aid, &iid);
        hap::JSONValue v;
        hap::JSONParse(r.body, &v);
    }
    return 0;
}

extern "C" int HKFuzzFrames(const uint8_t* data, size_t size) {
    hap::SecureChannel channel;  // zero keys
    std::string in(reinterpret_cast<const char*>(data), size), plain;
    hap::SecureFrameDecrypt(&channel, &in, &plain);
    // Frames that are valid under the zero keys, then the input appended.
    hap::SecureChannel writer;
    std::string wire;
    hap::SecureFrameEncrypt(&writer, data, size, &wire);
    wire.append(reinterpret_cast<const char*>(data), size);
    hap::SecureChannel reader;
    std::string out;
    hap::SecureFrameDecrypt(&reader, &wire, &out);
    return 0;
}

extern "C" int HKFuzzJSON(const uint8_t* data, size_t size) {
    hap::JSONValue v;
    if (hap::JSONParse(std::string(reinterpret_cast<const char*>(data), size), &v)) {
        uint64_t u;
        int64_t i;
        double d;
        for (const auto& m : v.members) {
            hap::JSONNumberToUInt64(m.second.text, &u);
            hap::JSONNumberToInt64(m.second.text, &i);
            hap::JSONNumberToDouble(m.second.text, &d);
        }
    }
    return 0;
}

#ifdef HK_FUZZ_TARGET
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return HK_FUZZ_TARGET(data, size); }
#endif
