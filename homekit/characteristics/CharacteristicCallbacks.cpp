/*
 * Routes HomeKit reads and writes to the typed characteristic objects. Each exported handler is a
 * thin entry with its format's HAP signature, and the common path lies in the templates, where the
 * value type selects the CGenericCharacteristic instantiation. A request is resolved to its object
 * first, then the value moves, and the offline state is looked at last. String reads take a path
 * of their own, since their result goes into a caller's buffer of limited size.
 */
#include "homekit/characteristics/CharacteristicCallbacks.h"

#include <cmath>
#include <string>

#include "hap/api/HAPBuiltinHandlers.h"
#include "homekit/HomeKitApp.h"
#include "homekit/characteristics/GenericCharacteristic.h"
#include "utils/Log.h"

namespace zk::homekit {

namespace {
const char kNotProvided[] = "NotProvided";

// T cannot be deduced from the request, so callers name it. The cast gives null both for an
// unknown characteristic and for one of another format, so one null test covers both cases.
template <typename T, typename Request>
CGenericCharacteristic<T>* Find(const Request* request) {
    CCharacteristicBase* c = CHomeKitApp::Instance()->GetCharacteristic(
        reinterpret_cast<const HAPCharacteristic*>(request->characteristic), request->service,
        request->accessory);
    return dynamic_cast<CGenericCharacteristic<T>*>(c);
}

// Called after the value has been handled, so the offline flag shapes only the returned error and
// undoes nothing.
HAPError Answer(const CCharacteristicBase* c) {
    return c->GetDeviceOffline() ? kHAPError_Unknown : kHAPError_None;
}

template <typename T, typename Request>
HAPError Read(const Request* request, T* value) {
    if (!request || !value) return kHAPError_Unknown;
    CGenericCharacteristic<T>* c = Find<T>(request);
    // With no object to ask, the output still gets a defined value, such as 0 or false, beside the
    // error.
    if (!c) {
        *value = T{};
        return kHAPError_Unknown;
    }
    // Filled and counted as sent even when the accessory is offline.
    *value = c->readValue(request->session);
    return Answer(c);
}

// A missing accessory or service is logged as 0, so the error path never dereferences a null
// pointer.
template <typename Request>
void LogWriteError(const char* tag, const Request* request) {
    std::string aid = std::to_string(request->accessory ? request->accessory->aid : 0);
    std::string iid = std::to_string(request->service ? request->service->iid : 0);
    CLog::Instance()->e(tag, "WRITE Error: Accessory ID: " + aid + " - ServiceIID: " + iid);
}

// T follows from the handler's value parameter: a uint8_t looks for a
// CGenericCharacteristic<uint8_t>. The tag serves only the log line of a failed lookup.
template <typename T, typename Request>
HAPError Write(const char* tag, const Request* request, T value) {
    if (!request) return kHAPError_Unknown;
    CGenericCharacteristic<T>* c = Find<T>(request);
    if (!c) {
        LogWriteError(tag, request);
        return kHAPError_Unknown;
    }
    // The command goes to the controller even while offline.
    c->writeValue(std::move(value), request->session);
    return Answer(c);
}
}  // namespace

HAPError HandleBoolRead(HAPAccessoryServer*, const HAPBoolCharacteristicReadRequest* request, bool* value,
                        void*) {
    return Read(request, value);
}
HAPError HandleBoolWrite(HAPAccessoryServer*, const HAPBoolCharacteristicWriteRequest* request, bool value,
                         void*) {
    return Write("CBoolCharacteristic", request, value);
}
HAPError HandleUInt8Read(HAPAccessoryServer*, const HAPUInt8CharacteristicReadRequest* request,
                         uint8_t* value, void*) {
    return Read(request, value);
}
HAPError HandleUInt8Write(HAPAccessoryServer*, const HAPUInt8CharacteristicWriteRequest* request,
                          uint8_t value, void*) {
    return Write("CUInt8Characteristic", request, value);
}
HAPError HandleIntRead(HAPAccessoryServer*, const HAPIntCharacteristicReadRequest* request, int32_t* value,
                       void*) {
    return Read(request, value);
}
HAPError HandleIntWrite(HAPAccessoryServer*, const HAPIntCharacteristicWriteRequest* request, int32_t value,
                        void*) {
    return Write("CIntCharacteristic", request, value);
}
HAPError HandleFloatRead(HAPAccessoryServer*, const HAPFloatCharacteristicReadRequest* request, float* value,
                         void*) {
    return Read(request, value);
}
// writeValue drops a NaN too, but returns nothing; without the test here an online characteristic
// would answer kHAPError_None for a write that changed nothing.
HAPError HandleFloatWrite(HAPAccessoryServer*, const HAPFloatCharacteristicWriteRequest* request, float value,
                          void*) {
    // Refused before anything is stored: a NaN must never be served.
    if (std::isnan(value)) return kHAPError_Unknown;
    return Write("CFloatCharacteristic", request, value);
}

HAPError HandleStringRead(HAPAccessoryServer*, const HAPStringCharacteristicReadRequest* request, char* value,
                          size_t maxValueBytes, void*) {
    // A buffer of size 0 has no room even for the terminating zero byte.
    if (!request || !value || maxValueBytes == 0) return kHAPError_Unknown;
    CGenericCharacteristic<std::string>* c = Find<std::string>(request);
    if (!c) {
        HAPCopyUTF8Truncated(kNotProvided, value, maxValueBytes);
        return kHAPError_Unknown;
    }
    // The full text is recorded as sent even if the buffer then cuts it, so later event checks
    // compare whole texts.
    std::string text = c->readValue(request->session);
    HAPCopyUTF8Truncated(text.c_str(), value, maxValueBytes);
    return Answer(c);
}

HAPError HandleStringWrite(HAPAccessoryServer*, const HAPStringCharacteristicWriteRequest* request,
                           const char* value, void*) {
    // Must precede the std::string construction, which is undefined for a null pointer; a null
    // request is left to Write.
    if (!value) return kHAPError_Unknown;
    return Write("CStringCharacteristic", request, std::string(value));
}

}  // namespace zk::homekit
