/*
 * Describes a TLV8 characteristic to the HAP layer. The constructor sets no handlers, so they must
 * be installed before PrepareHAPCharacteristic copies them into the record.
 */
#include "homekit/characteristics/TLV8Characteristic.h"

namespace zk::homekit {

CTLV8Characteristic::CTLV8Characteristic(std::string name, const HAPUUID* type, uint64_t iid)
    : CCharacteristicBase(std::move(name), type, iid) {}

void CTLV8Characteristic::PrepareHAPCharacteristic() {
    auto* r = NewHAPRecord<HAPTLV8Characteristic>();
    FillHAPRecordPrefix(r, kHAPCharacteristicFormat_TLV8);
    // These flags are written after the prefix, so they hold whatever permissions it filled in.
    r->properties.readable = true;
    r->properties.writable = true;
    r->properties.supportsEventNotification = false;
    r->properties.ip.controlPoint = true;
    r->callbacks.handleRead = reinterpret_cast<decltype(r->callbacks.handleRead)>(getHAPReadCallback());
    r->callbacks.handleWrite = reinterpret_cast<decltype(r->callbacks.handleWrite)>(getHAPWriteCallback());
}

}  // namespace zk::homekit
