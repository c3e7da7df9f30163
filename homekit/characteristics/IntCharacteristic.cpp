/*
 * Keeps a 32-bit integer within fixed bounds and describes it to the HAP layer. The constructor
 * sets the read and write handlers, and PrepareHAPCharacteristic copies whatever is set at that
 * moment into the record, so a handler must be replaced before that call.
 */
#include "homekit/characteristics/IntCharacteristic.h"

#include "homekit/characteristics/CharacteristicCallbacks.h"

namespace zk::homekit {

CIntCharacteristic::CIntCharacteristic(std::string name, const HAPUUID* type, uint64_t iid, int32_t minimum,
                                       int32_t maximum)
    : CGenericCharacteristic<int32_t>(std::move(name), type, iid, minimum),
      minimum(minimum),
      maximum(maximum) {
    setHAPDebugDesc("undefined.int");
    setHAPReadCallback(ToHAPCallback(HandleIntRead));
    setHAPWriteCallback(ToHAPCallback(HandleIntWrite));
}

// With bounds 0 and 100, 150 becomes 100 and -5 becomes 0.
int32_t CIntCharacteristic::validateValue(int32_t value) {
    if (value > maximum) return maximum;
    if (value < minimum) return minimum;
    return value;
}

void CIntCharacteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPIntCharacteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_Int);
    // Set after the prefix is filled, so it holds whatever that call wrote.
    r->properties.supportsEventNotification = true;
    r->units = GetUnit();
    r->constraints.minimumValue = minimum;
    r->constraints.maximumValue = maximum;
    r->constraints.stepValue = 1;
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
