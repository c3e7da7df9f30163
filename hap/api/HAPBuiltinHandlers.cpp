/*
 * Answers reads and writes of the built-in information, protocol and pairing characteristics. Text
 * reads go through CopyText to HAPCopyUTF8Truncated, so a text too long for the buffer is
 * shortened and still reported as a success. Failures found here are kHAPError_Unknown, while an
 * identify write returns whatever the accessory's own callback answers. The handlers keep no state
 * between calls: their answers come from the accessory record, the version functions or constants.
 */
#include "hap/api/HAPBuiltinHandlers.h"

#include <cstring>
#include <string>

#include "hap/api/HAPAccessorySetup.h"
#include "utils/Utf8.h"

// Steps from one character to the next until the length is used up; the first position where no
// character is recognised ends the walk with false. Zero bytes count as valid because the loop
// does not run.
bool HAPUTF8IsValid(const char* bytes, size_t numBytes) {
    for (size_t i = 0; i < numBytes;) {
        size_t skip;
        // The remaining length goes along, so that a character is measured against the end of the
        // text. `skip` is a required output that this check does not use.
        const size_t n = zk::utils::Utf8CharLength(bytes + i, numBytes - i, skip);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void HAPCopyUTF8Truncated(const char* text, char* out, size_t maxBytes) {
    if (!out || maxBytes == 0) return;
    // One byte is held back for the terminator. With maxBytes 3 the limit is 2, so "h" followed by
    // a two-byte character is cut to "h" alone.
    size_t n = zk::utils::Utf8CutLength(text, text ? std::strlen(text) : 0, maxBytes - 1);
    // Skipped for zero bytes, since memcpy must not be given a null source even when it copies
    // nothing.
    if (n) std::memcpy(out, text, n);
    out[n] = '\0';
}

namespace {
// Fails just for a missing or zero-sized buffer; a shortened text is not an error to the caller.
HAPError CopyText(const char* text, char* value, size_t maxValueBytes) {
    if (!value || maxValueBytes == 0) return kHAPError_Unknown;
    HAPCopyUTF8Truncated(text, value, maxValueBytes);
    return kHAPError_None;
}
}  // namespace

HAPError HAPHandleAccessoryInformationIdentifyWrite(HAPAccessoryServer* server,
                                                    const HAPBoolCharacteristicWriteRequest* request,
                                                    bool /*value*/, void* context) {
    // The links are tested from left to right, so each pointer is known before the next one is
    // followed. An accessory without an identify callback fails the write.
    if (!request || !request->accessory || !request->accessory->callbacks.identify) return kHAPError_Unknown;
    // The request lives on this stack frame, so the callback may use its address only until it
    // returns. The written value is not passed on: false identifies just as true does.
    HAPAccessoryIdentifyRequest identify{request->transportType, request->session, request->accessory};
    return request->accessory->callbacks.identify(server, &identify, context);
}

#define HAP_INFORMATION_TEXT_READ(Name, field)                                                            \
    HAPError HAPHandleAccessoryInformation##Name##Read(HAPAccessoryServer*,                               \
                                                       const HAPStringCharacteristicReadRequest* request, \
                                                       char* value, size_t maxValueBytes, void*) {        \
        if (!request || !request->accessory) return kHAPError_Unknown;                                    \
        return CopyText(request->accessory->field, value, maxValueBytes);                                 \
    }
// The second argument names the accessory member to read, and the two names can differ:
// FirmwareRevision reads firmwareVersion.
HAP_INFORMATION_TEXT_READ(Manufacturer, manufacturer)
HAP_INFORMATION_TEXT_READ(Model, model)
HAP_INFORMATION_TEXT_READ(SerialNumber, serialNumber)
HAP_INFORMATION_TEXT_READ(FirmwareRevision, firmwareVersion)
HAP_INFORMATION_TEXT_READ(HardwareRevision, hardwareVersion)
#undef HAP_INFORMATION_TEXT_READ

HAPError HAPHandleAccessoryInformationADKVersionRead(HAPAccessoryServer*,
                                                     const HAPStringCharacteristicReadRequest*, char* value,
                                                     size_t maxValueBytes, void*) {
    // Both parts must be non-null, as std::string cannot be built from or extended by a null
    // pointer. The joined text lives until the copy below is done.
    std::string text = std::string(HAPGetVersion()) + ";" + HAPGetBuild();
    return CopyText(text.c_str(), value, maxValueBytes);
}

HAPError HAPHandleAccessoryInformationProductDataRead(HAPAccessoryServer*,
                                                      const HAPDataCharacteristicReadRequest* request,
                                                      void* valueBytes, size_t maxValueBytes,
                                                      size_t* numValueBytes, void*) {
    HAPAccessoryProductData data;
    // Unlike the texts, product data is not shortened: a buffer smaller than the whole block is
    // refused.
    if (!request || !valueBytes || !numValueBytes || maxValueBytes < sizeof data.bytes)
        return kHAPError_Unknown;
    HAPAccessoryGetProductData(request->accessory, &data);
    std::memcpy(valueBytes, data.bytes, sizeof data.bytes);
    *numValueBytes = sizeof data.bytes;
    return kHAPError_None;
}

HAPError HAPHandleServiceSignatureRead(HAPAccessoryServer*, const HAPDataCharacteristicReadRequest*, void*,
                                       size_t, size_t* numValueBytes, void*) {
    // The value buffer is not touched, so the length alone tells the caller that the value is
    // empty.
    if (!numValueBytes) return kHAPError_Unknown;
    *numValueBytes = 0;
    return kHAPError_None;
}

HAPError HAPHandleHAPProtocolInformationVersionRead(HAPAccessoryServer*,
                                                    const HAPStringCharacteristicReadRequest*, char* value,
                                                    size_t maxValueBytes, void*) {
    // Needs six bytes with the terminator; a buffer of four would receive "1.1" and still report
    // success.
    return CopyText("1.1.0", value, maxValueBytes);
}

HAPError HAPHandlePairingPairingFeaturesRead(HAPAccessoryServer*, const HAPUInt8CharacteristicReadRequest*,
                                             uint8_t* value, void*) {
    if (!value) return kHAPError_Unknown;
    *value = 0;  // no software authentication is advertised
    return kHAPError_None;
}

// Over IP, pairing runs on the server's HTTP endpoints, not on these.
HAPError HAPHandlePairingPairSetupRead(HAPAccessoryServer*, const HAPTLV8CharacteristicReadRequest*,
                                       HAPTLVWriter*, void*) {
    // The writer is left untouched, so a failed read adds nothing to a response.
    return kHAPError_Unknown;
}
HAPError HAPHandlePairingPairSetupWrite(HAPAccessoryServer*, const HAPTLV8CharacteristicWriteRequest*,
                                        HAPTLVReader*, void*) {
    return kHAPError_Unknown;
}
HAPError HAPHandlePairingPairVerifyRead(HAPAccessoryServer*, const HAPTLV8CharacteristicReadRequest*,
                                        HAPTLVWriter*, void*) {
    return kHAPError_Unknown;
}
HAPError HAPHandlePairingPairVerifyWrite(HAPAccessoryServer*, const HAPTLV8CharacteristicWriteRequest*,
                                         HAPTLVReader*, void*) {
    return kHAPError_Unknown;
}
HAPError HAPHandlePairingPairingPairingsRead(HAPAccessoryServer*, const HAPTLV8CharacteristicReadRequest*,
                                             HAPTLVWriter*, void*) {
    return kHAPError_Unknown;
}
HAPError HAPHandlePairingPairingPairingsWrite(HAPAccessoryServer*, const HAPTLV8CharacteristicWriteRequest*,
                                              HAPTLVReader*, void*) {
    return kHAPError_Unknown;
}
