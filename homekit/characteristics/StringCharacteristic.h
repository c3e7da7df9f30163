#pragma once
#include "homekit/characteristics/GenericCharacteristic.h"

namespace zk::homekit {

// HAP format String; a text longer than the maximum length (in bytes) is cut
// at the last whole UTF-8 character that fits.
class CStringCharacteristic : public CGenericCharacteristic<std::string> {
public:
    static constexpr uint16_t kDefaultMaxLength = 64;

    CStringCharacteristic(std::string name, const HAPUUID* type, uint64_t iid,
                          uint16_t maxLength = kDefaultMaxLength);
    void PrepareHAPCharacteristic() override;
    std::string validateValue(std::string value) override;

private:
    const uint16_t maxLength;
};

}  // namespace zk::homekit
