#pragma once
// The bridge accessory itself: aid 1, the bridge category, the product data
// of the setup payload and the protocol information service. Identifying it
// makes the controller identify itself through the plugin host.
#include <string>

#include "homekit/accessories/AccessoryBase.h"

namespace zk::homekit {

class CQbBridgeAccessory final : public CAccessoryBase {
public:
    static constexpr const char* kModel = "Zentrik Quenbox";
    static constexpr const char* kProductData = "5d1e0b7a3c92f468";

    CQbBridgeAccessory(std::string name, std::string serialNumber);
    ~CQbBridgeAccessory() override;

    // Information and pairing, then protocol information.
    void InitializeAccessory() override;
    // "identifyStart" to the host at step 1, "identifyStop" at step 8.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;
    HAPAccessoryCategory GetHAPAccessoryCategory() const override { return kHAPAccessoryCategory_Bridges; }
    const char* GetHAPAccessoryProductData() const override { return productData; }

private:
    const char* const productData = kProductData;
};

}  // namespace zk::homekit
