#pragma once
// Writes TLV8 items into a caller's buffer.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPBase.h"
#include "hap/tlv/HAPTLV.h"

struct HAPTLVWriter {
    uint8_t* bytes;
    size_t maxBytes;
    size_t numBytes;
};

void HAPTLVWriterCreate(HAPTLVWriter* writer, void* bytes, size_t maxBytes);
// Appends one item; values over 255 bytes become fragments of the same type.
// An item that does not fit fails with kHAPError_OutOfResources and leaves
// the buffer as it was.
HAPError HAPTLVWriterAppend(HAPTLVWriter* writer, uint8_t type, const void* value, size_t numValueBytes);
HAPError HAPTLVWriterAppendUInt8(HAPTLVWriter* writer, uint8_t type, uint8_t value);
HAPError HAPTLVWriterAppendSeparator(HAPTLVWriter* writer);
