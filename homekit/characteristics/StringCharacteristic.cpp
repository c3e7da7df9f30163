/*
 * Holds a text limited in bytes and describes it to the HAP layer. The handlers stored by the
 * constructor reach the record only when PrepareHAPCharacteristic copies them, so a subclass or
 * service that replaces one must do so before that call.
 */
#include "homekit/characteristics/StringCharacteristic.h"

#include "homekit/characteristics/CharacteristicCallbacks.h"
#include "utils/Utf8.h"

namespace zk::homekit {

CStringCharacteristic::CStringCharacteristic(std::string name, const HAPUUID* type, uint64_t iid,
                                             uint16_t maxLength)
    : CGenericCharacteristic<std::string>(std::move(name), type, iid, std::string()), maxLength(maxLength) {
    setHAPDebugDesc("undefined.string");
    // Stored directly: both permissions keep their default.
    storeHAPCallbacks(ToHAPCallback(HandleStringRead), ToHAPCallback(HandleStringWrite));
}

// The limit counts bytes, not characters: with 64, a text of 40 two-byte characters (80 bytes)
// keeps its first 32.
std::string CStringCharacteristic::validateValue(std::string value) {
    return zk::utils::Utf8Valid(value, maxLength);
}

void CStringCharacteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPStringCharacteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_String);
    r->constraints.maxLength = maxLength;
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
