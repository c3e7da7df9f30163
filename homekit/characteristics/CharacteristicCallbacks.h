#pragma once
// The HAP read and write callbacks of the value formats. They find the
// characteristic object through CHomeKitApp::GetCharacteristic and answer
// kHAPError_Unknown when it is missing or its accessory is offline (a read
// still fills the value then, and a write is still carried out).
#include "hap/api/HAPAccessory.h"

namespace zk::homekit {

HAPError HandleBoolRead(HAPAccessoryServer* server, const HAPBoolCharacteristicReadRequest* request,
                        bool* value, void* context);
HAPError HandleBoolWrite(HAPAccessoryServer* server, const HAPBoolCharacteristicWriteRequest* request,
                         bool value, void* context);
HAPError HandleUInt8Read(HAPAccessoryServer* server, const HAPUInt8CharacteristicReadRequest* request,
                         uint8_t* value, void* context);
HAPError HandleUInt8Write(HAPAccessoryServer* server, const HAPUInt8CharacteristicWriteRequest* request,
                          uint8_t value, void* context);
HAPError HandleIntRead(HAPAccessoryServer* server, const HAPIntCharacteristicReadRequest* request,
                       int32_t* value, void* context);
HAPError HandleIntWrite(HAPAccessoryServer* server, const HAPIntCharacteristicWriteRequest* request,
                        int32_t value, void* context);
HAPError HandleFloatRead(HAPAccessoryServer* server, const HAPFloatCharacteristicReadRequest* request,
                         float* value, void* context);
HAPError HandleFloatWrite(HAPAccessoryServer* server, const HAPFloatCharacteristicWriteRequest* request,
                          float value, void* context);
// Copies the text cut at a whole UTF-8 character so that it and its
// terminating zero byte fit `maxValueBytes`; "NotProvided" when not found.
HAPError HandleStringRead(HAPAccessoryServer* server, const HAPStringCharacteristicReadRequest* request,
                          char* value, size_t maxValueBytes, void* context);
HAPError HandleStringWrite(HAPAccessoryServer* server, const HAPStringCharacteristicWriteRequest* request,
                           const char* value, void* context);

}  // namespace zk::homekit
