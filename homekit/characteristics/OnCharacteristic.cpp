/*
 * A bool characteristic whose name, type and debug description are fixed; only the IID varies.
 */
#include "homekit/characteristics/OnCharacteristic.h"

#include "hap/api/HAPTypes.h"

namespace zk::homekit {

COnCharacteristic::COnCharacteristic(uint64_t iid)
    : CBoolCharacteristic("On", &kHAPCharacteristicType_On, iid) {
    setHAPDebugDesc("on");
}

}  // namespace zk::homekit
