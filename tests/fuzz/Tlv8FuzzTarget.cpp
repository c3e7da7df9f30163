// Fuzz entry point for the TLV8 reader. libFuzzer calls it under clang; the
// corpus replay test calls the same function under g++.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hap/tlv/HAPTLVReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every item read: its bytes must lie inside the buffer.
    std::vector<uint8_t> buf(data, data + size);
    HAPTLVReader reader;
    HAPTLVReaderCreate(&reader, buf.data(), buf.size());
    volatile uint32_t sink = 0;
    for (;;) {
        bool found = false;
        HAPTLV tlv{};
        if (HAPTLVReaderGetNext(&reader, &found, &tlv) != kHAPError_None || !found) break;
        const uint8_t* p = static_cast<const uint8_t*>(tlv.value.bytes);
        for (size_t i = 0; i < tlv.value.numBytes; i++) sink = sink + p[i];
    }
    // The list reader over a fresh copy, as the pairing handlers use it.
    std::vector<uint8_t> copy(data, data + size);
    HAPTLVReaderCreate(&reader, copy.data(), copy.size());
    HAPTLV state{kHAPPairingTLVType_State, {}}, id{kHAPPairingTLVType_Identifier, {}},
        key{kHAPPairingTLVType_PublicKey, {}}, perm{kHAPPairingTLVType_Permissions, {}};
    HAPTLV* want[] = {&state, &id, &key, &perm, nullptr};
    for (int list = 0; list < 1024; list++) {
        bool separator = false;
        if (HAPTLVReaderGetAll(&reader, want, &separator) != kHAPError_None || !separator) break;
    }
    (void)sink;
    return 0;
}
