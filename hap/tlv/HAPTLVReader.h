#pragma once
// Reads TLV8 items from a received buffer. Fragments of one value are joined
// in place, so the reader needs the buffer writable.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPBase.h"
#include "hap/tlv/HAPTLV.h"

struct HAPTLVReader {
    uint8_t* bytes;
    size_t numBytes;
    size_t position;
};

void HAPTLVReaderCreate(HAPTLVReader* reader, void* bytes, size_t numBytes);

// The next item, fragments joined. found is false at the end. A header or
// value that runs past the end is kHAPError_InvalidData.
HAPError HAPTLVReaderGetNext(HAPTLVReader* reader, bool* found, HAPTLV* tlv);

// Fetches the requested types (a null-terminated list whose entries carry the
// wanted type) from the items up to the next separator or the end. A
// requested type seen twice is kHAPError_InvalidData; unrequested types are
// skipped. `reachedSeparator` (optional) tells whether a separator ended the list.
HAPError HAPTLVReaderGetAll(HAPTLVReader* reader, HAPTLV* const* tlvs, bool* reachedSeparator = nullptr);
