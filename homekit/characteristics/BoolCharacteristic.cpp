/*
 * Supplies the boolean flavour of a characteristic: the constructor installs the shared bool
 * handlers, which PrepareHAPCharacteristic later copies into the HAP record.
 */
#include "homekit/characteristics/BoolCharacteristic.h"

#include "homekit/characteristics/CharacteristicCallbacks.h"

namespace zk::homekit {

CBoolCharacteristic::CBoolCharacteristic(std::string name, const HAPUUID* type, uint64_t iid)
    : CGenericCharacteristic<bool>(std::move(name), type, iid, false) {
    setHAPDebugDesc("undefined.bool");
    setHAPReadCallback(ToHAPCallback(HandleBoolRead));
    setHAPWriteCallback(ToHAPCallback(HandleBoolWrite));
}

void CBoolCharacteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPBoolCharacteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_Bool);
    // The callbacks are held as a generic pointer type and must regain the record's own signature
    // before HAP can call them.
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
