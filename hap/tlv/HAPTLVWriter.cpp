/*
 * Encodes items as type, one-byte length and value, one after the other, in a fixed buffer. The
 * other append functions go through HAPTLVWriterAppend, and numBytes is both the write position
 * and the length so far.
 */
#include "hap/tlv/HAPTLVWriter.h"

#include <cstring>

void HAPTLVWriterCreate(HAPTLVWriter* writer, void* bytes, size_t maxBytes) {
    writer->bytes = static_cast<uint8_t*>(bytes);
    writer->maxBytes = bytes ? maxBytes : 0;
    writer->numBytes = 0;
}

HAPError HAPTLVWriterAppend(HAPTLVWriter* writer, uint8_t type, const void* value, size_t numValueBytes) {
    if (!writer || (!value && numValueBytes)) return kHAPError_Unknown;
    // 300 bytes need 2 fragments and so 304 bytes in all; 255 bytes need 1. An empty value still
    // takes one header.
    size_t fragments =
        numValueBytes == 0 ? 1 : (numValueBytes + kHAPTLV_MaxFragmentBytes - 1) / kHAPTLV_MaxFragmentBytes;
    size_t free = writer->maxBytes - writer->numBytes;
    // The value is compared first, so that the subtraction after it cannot wrap below zero.
    if (numValueBytes > free || 2 * fragments > free - numValueBytes) return kHAPError_OutOfResources;
    const uint8_t* src = static_cast<const uint8_t*>(value);
    size_t left = numValueBytes;
    // The body runs once even for an empty value, which writes the bare header a separator
    // consists of.
    do {
        size_t n = left > kHAPTLV_MaxFragmentBytes ? kHAPTLV_MaxFragmentBytes : left;
        writer->bytes[writer->numBytes++] = type;
        writer->bytes[writer->numBytes++] = static_cast<uint8_t>(n);
        if (n) std::memcpy(writer->bytes + writer->numBytes, src, n);
        writer->numBytes += n;
        src += n;
        left -= n;
    } while (left > 0);
    return kHAPError_None;
}

HAPError HAPTLVWriterAppendUInt8(HAPTLVWriter* writer, uint8_t type, uint8_t value) {
    return HAPTLVWriterAppend(writer, type, &value, 1);
}

HAPError HAPTLVWriterAppendSeparator(HAPTLVWriter* writer) {
    return HAPTLVWriterAppend(writer, kHAPPairingTLVType_Separator, nullptr, 0);
}
