/*
 * Declares functions whose signatures match the callback pointers of the characteristic records,
 * so that their addresses can be stored in handleRead or handleWrite directly. The record's format
 * decides the shape: text reads fill a buffer of a given size, data reads also report a length,
 * and TLV8 handlers take a reader or writer. Two UTF-8 helpers complete the set, one for copying
 * into a bounded buffer and one for checking. A changed parameter list here must be changed in the
 * matching record type as well.
 */
#pragma once
// The handlers the service catalogue installs for its built-in services.
#include "hap/api/HAPAccessory.h"

// Forwards to the accessory's identify callback and returns its result. The request must lead to
// an accessory that has one, otherwise the answer is kHAPError_Unknown.
HAPError HAPHandleAccessoryInformationIdentifyWrite(HAPAccessoryServer* server,
                                                    const HAPBoolCharacteristicWriteRequest* request,
                                                    bool value, void* context);
// This and the next four reads copy one text of the accessory named in the request. They need a
// request with an accessory and a buffer of at least one byte; a null text in the accessory reads
// as an empty string.
HAPError HAPHandleAccessoryInformationManufacturerRead(HAPAccessoryServer* server,
                                                       const HAPStringCharacteristicReadRequest* request,
                                                       char* value, size_t maxValueBytes, void* context);
HAPError HAPHandleAccessoryInformationModelRead(HAPAccessoryServer* server,
                                                const HAPStringCharacteristicReadRequest* request,
                                                char* value, size_t maxValueBytes, void* context);
HAPError HAPHandleAccessoryInformationSerialNumberRead(HAPAccessoryServer* server,
                                                       const HAPStringCharacteristicReadRequest* request,
                                                       char* value, size_t maxValueBytes, void* context);
HAPError HAPHandleAccessoryInformationFirmwareRevisionRead(HAPAccessoryServer* server,
                                                           const HAPStringCharacteristicReadRequest* request,
                                                           char* value, size_t maxValueBytes, void* context);
HAPError HAPHandleAccessoryInformationHardwareRevisionRead(HAPAccessoryServer* server,
                                                           const HAPStringCharacteristicReadRequest* request,
                                                           char* value, size_t maxValueBytes, void* context);
// Gives the HAP version and the build joined by a semicolon. It does not look at the request, so
// the answer is the same for each accessory.
HAPError HAPHandleAccessoryInformationADKVersionRead(HAPAccessoryServer* server,
                                                     const HAPStringCharacteristicReadRequest* request,
                                                     char* value, size_t maxValueBytes, void* context);
// On success `numValueBytes` receives the full block size. On failure neither the buffer nor the
// length is written.
HAPError HAPHandleAccessoryInformationProductDataRead(HAPAccessoryServer* server,
                                                      const HAPDataCharacteristicReadRequest* request,
                                                      void* valueBytes, size_t maxValueBytes,
                                                      size_t* numValueBytes, void* context);
// Succeeds with a length of zero; `numValueBytes` is the one pointer it requires.
HAPError HAPHandleServiceSignatureRead(HAPAccessoryServer* server,
                                       const HAPDataCharacteristicReadRequest* request, void* valueBytes,
                                       size_t maxValueBytes, size_t* numValueBytes, void* context);
// Answers a fixed version text under the same truncation rule as the other text reads.
HAPError HAPHandleHAPProtocolInformationVersionRead(HAPAccessoryServer* server,
                                                    const HAPStringCharacteristicReadRequest* request,
                                                    char* value, size_t maxValueBytes, void* context);
// Writes zero, meaning no feature bits are set, and fails only when `value` is null.
HAPError HAPHandlePairingPairingFeaturesRead(HAPAccessoryServer* server,
                                             const HAPUInt8CharacteristicReadRequest* request, uint8_t* value,
                                             void* context);
// This and the five handlers below fail with kHAPError_Unknown whatever they are given. They fill
// the callback slots of the pairing characteristics, while the pairing itself runs elsewhere.
HAPError HAPHandlePairingPairSetupRead(HAPAccessoryServer* server,
                                       const HAPTLV8CharacteristicReadRequest* request,
                                       HAPTLVWriter* responseWriter, void* context);
HAPError HAPHandlePairingPairSetupWrite(HAPAccessoryServer* server,
                                        const HAPTLV8CharacteristicWriteRequest* request,
                                        HAPTLVReader* requestReader, void* context);
HAPError HAPHandlePairingPairVerifyRead(HAPAccessoryServer* server,
                                        const HAPTLV8CharacteristicReadRequest* request,
                                        HAPTLVWriter* responseWriter, void* context);
HAPError HAPHandlePairingPairVerifyWrite(HAPAccessoryServer* server,
                                         const HAPTLV8CharacteristicWriteRequest* request,
                                         HAPTLVReader* requestReader, void* context);
HAPError HAPHandlePairingPairingPairingsRead(HAPAccessoryServer* server,
                                             const HAPTLV8CharacteristicReadRequest* request,
                                             HAPTLVWriter* responseWriter, void* context);
HAPError HAPHandlePairingPairingPairingsWrite(HAPAccessoryServer* server,
                                              const HAPTLV8CharacteristicWriteRequest* request,
                                              HAPTLVReader* requestReader, void* context);

// Copies `text` (null: empty) into `out`, cut at the last whole UTF-8
// character that fits with its terminator (the rule of zk::utils::Utf8CutLength).
void HAPCopyUTF8Truncated(const char* text, char* out, size_t maxBytes);
// Takes an explicit length, so the bytes need no terminator. It returns false at the first
// malformed character, and true for a length of zero.
bool HAPUTF8IsValid(const char* bytes, size_t numBytes);
