#pragma once
// A HomeKit write as the accessory server makes it (header-only; link
// hk_accessory_test_support): a write request of the characteristic's format
// with the characteristic, service and accessory records and a session,
// handed to the record's callbacks.handleWrite on the run loop thread. So
// the application's lookup (the directory or the accessory factory),
// writeValue, and the accessory's handleCharacteristicWrite all run. Returns
// the callback's answer: kHAPError_Unknown when the characteristic was not
// found or its accessory is offline (the write is carried out all the same).
//
//   HomeKitWrite(loop, accessory->GetService()->TargetPosition(), uint8_t(30), session);
#include <gtest/gtest.h>

#include <cstdint>

#include "hap/api/HAPCharacteristic.h"
#include "homekit/accessories/AccessoryBase.h"
#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/IntCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "homekit/services/ServiceBase.h"
#include "support/ModelTestDoubles.h"

namespace hk::test {

namespace detail {
template <typename Record, typename Request, typename T>
HAPError CallWriteCallback(RunLoopThread& loop, zk::homekit::CCharacteristicBase* c, T value,
                           HAPSession* session) {
    HAPError result = kHAPError_Unknown;
    zk::homekit::CServiceBase* service = c ? c->GetParentService() : nullptr;
    zk::homekit::CAccessoryBase* accessory = service ? service->GetParentAccessory() : nullptr;
    if (!accessory) {
        ADD_FAILURE() << "the characteristic is not stored in an accessory";
        return result;
    }
    auto* record = reinterpret_cast<const Record*>(c->GetHAPCharacteristic());
    if (!record || !record->callbacks.handleWrite) {
        ADD_FAILURE() << "the characteristic takes no writes";
        return result;
    }
    Request request{kHAPTransportType_IP, session, record, service->GetHAPService(),
                    accessory->GetHAPAccessory()};
    loop.RunOnLoop([&] { result = record->callbacks.handleWrite(nullptr, &request, value, nullptr); });
    return result;
}
}  // namespace detail

inline HAPError HomeKitWrite(RunLoopThread& loop, zk::homekit::CBoolCharacteristic* c, bool value,
                             HAPSession* session) {
    return detail::CallWriteCallback<HAPBoolCharacteristic, HAPBoolCharacteristicWriteRequest>(loop, c, value,
                                                                                               session);
}
inline HAPError HomeKitWrite(RunLoopThread& loop, zk::homekit::CUInt8Characteristic* c, uint8_t value,
                             HAPSession* session) {
    return detail::CallWriteCallback<HAPUInt8Characteristic, HAPUInt8CharacteristicWriteRequest>(
        loop, c, value, session);
}
inline HAPError HomeKitWrite(RunLoopThread& loop, zk::homekit::CIntCharacteristic* c, int32_t value,
                             HAPSession* session) {
    return detail::CallWriteCallback<HAPIntCharacteristic, HAPIntCharacteristicWriteRequest>(loop, c, value,
                                                                                             session);
}
inline HAPError HomeKitWrite(RunLoopThread& loop, zk::homekit::CFloatCharacteristic* c, float value,
                             HAPSession* session) {
    return detail::CallWriteCallback<HAPFloatCharacteristic, HAPFloatCharacteristicWriteRequest>(
        loop, c, value, session);
}

}  // namespace hk::test
