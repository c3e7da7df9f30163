/*
 * Builds the HAP record for byte data with a length limit, served by whatever read callback has
 * been set.
 */
#include "homekit/characteristics/DataCharacteristic.h"

namespace zk::homekit {

CDataCharacteristic::CDataCharacteristic(std::string name, const HAPUUID* type, uint64_t iid,
                                         uint32_t maxLength)
    : CCharacteristicBase(std::move(name), type, iid) {
    this->maxLength = maxLength;
}

void CDataCharacteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPDataCharacteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_Data);
    // These replace what FillHAPRecordPrefix derived from the callbacks, so readability and
    // notification no longer depend on getHAPReadCallback being non-null.
    r->properties.readable = true;
    r->properties.writable = false;
    r->properties.supportsEventNotification = IsNotifyEnabled();
    r->properties.ip.controlPoint = false;
    r->constraints.maxLength = maxLength;
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
}

}  // namespace zk::homekit
