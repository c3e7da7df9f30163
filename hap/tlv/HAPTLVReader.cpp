/*
 * Walks the TLV8 items of a buffer, with position at the next unread header. HAPTLVReaderGetAll is
 * a loop over HAPTLVReaderGetNext that stops after a separator, so calling it again reads the
 * following list. Values point into the buffer.
 */
#include "hap/tlv/HAPTLVReader.h"

#include <cstring>

void HAPTLVReaderCreate(HAPTLVReader* reader, void* bytes, size_t numBytes) {
    reader->bytes = static_cast<uint8_t*>(bytes);
    // A null buffer gets length 0, so the first read reports the end.
    reader->numBytes = bytes ? numBytes : 0;
    reader->position = 0;
}

HAPError HAPTLVReaderGetNext(HAPTLVReader* reader, bool* found, HAPTLV* tlv) {
    if (!reader || !found || !tlv) return kHAPError_Unknown;
    *found = false;
    size_t pos = reader->position;
    const size_t end = reader->numBytes;
    if (pos == end) return kHAPError_None;
    if (end - pos < 2) return kHAPError_InvalidData;
    uint8_t* buf = reader->bytes;
    const uint8_t type = buf[pos];
    size_t len = buf[pos + 1];
    // Subtracting from end, with pos never beyond it, avoids a sum that could overflow.
    if (end - pos - 2 < len) return kHAPError_InvalidData;
    const size_t valueStart = pos + 2;
    size_t valueEnd = valueStart + len;  // where the joined value ends
    size_t next = valueEnd;              // header of the next item
    size_t lastFragment = len;
    // A full fragment followed by one of the same type continues the value;
    // move each continuation left over the header in between.
    while (lastFragment == kHAPTLV_MaxFragmentBytes && end - next >= 2 && buf[next] == type) {
        size_t n = buf[next + 1];
        if (end - next - 2 < n) return kHAPError_InvalidData;
        // Example: a 255-byte item at 0 is followed by 45 bytes of the same type. Their header is
        // at 257, so bytes 259 to 303 move down to 257; valueEnd becomes 302, next 304, and the
        // value has 300 bytes.
        std::memmove(buf + valueEnd, buf + next + 2, n);
        valueEnd += n;
        next += 2 + n;
        // A fragment shorter than 255 ends the value, even if the next item has the same type.
        lastFragment = n;
    }
    reader->position = next;
    tlv->type = type;
    tlv->value.bytes = buf + valueStart;
    tlv->value.numBytes = valueEnd - valueStart;
    *found = true;
    return kHAPError_None;
}

HAPError HAPTLVReaderGetAll(HAPTLVReader* reader, HAPTLV* const* tlvs, bool* reachedSeparator) {
    if (!reader || !tlvs) return kHAPError_Unknown;
    if (reachedSeparator) *reachedSeparator = false;
    for (HAPTLV* const* t = tlvs; *t; t++) {
        (*t)->value.bytes = nullptr;
        (*t)->value.numBytes = 0;
    }
    for (;;) {
        bool found = false;
        HAPTLV item{};
        HAPError err = HAPTLVReaderGetNext(reader, &found, &item);
        if (err) return err;
        if (!found) return kHAPError_None;
        if (item.type == kHAPPairingTLVType_Separator && item.value.numBytes == 0) {
            if (reachedSeparator) *reachedSeparator = true;
            return kHAPError_None;
        }
        for (HAPTLV* const* t = tlvs; *t; t++) {
            if ((*t)->type != item.type) continue;
            // A non-null pointer marks a type already seen, which also holds for an empty value.
            if ((*t)->value.bytes) return kHAPError_InvalidData;
            (*t)->value = item.value;
        }
    }
}
