/*
 * Holds one text, stored at construction, for controllers to read.
 */
#include "homekit/characteristics/NameCharacteristic.h"

#include "hap/api/HAPTypes.h"

namespace zk::homekit {

CNameCharacteristic::CNameCharacteristic(const std::string& text, uint64_t iid)
    : CStringCharacteristic("Name", &kHAPCharacteristicType_Name, iid, kDefaultMaxLength) {
    setHAPDebugDesc("name");
    // The base constructor installed a write handler; drop it.
    setHAPWriteCallback(nullptr);
    updateValue(text, true);
}

}  // namespace zk::homekit
