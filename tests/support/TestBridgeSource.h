#pragma once
// A stand-in for the accessory factory behind CHomeKitApp's bridge seam
// (IBridgeAccessorySource), header-only; link `hk_model_test_support`.
//
//   hk::test::TestBridgeSource source;      // installed, 3 bridged switches
//   CHomeKitApp::Instance()->Start();       // serves source.Bridge() and them
//
// - the bridge: the real CQbBridgeAccessory (aid 1, category 2, product data
//   "5d1e0b7a3c92f468"), its HAP record prepared;
// - `bridged` TestAccessory switches with aids 2, 3, ..., all visible;
// - a TestLookup over all of them, so that the server's read and write
//   callbacks find their characteristics;
// - StartAccessories() only counts its calls (Started()).
// The destructor uninstalls the source and the lookup.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "homekit/HomeKitApp.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/accessories/QbBridgeAccessory.h"
#include "homekit/services/SwitchService.h"
#include "support/ModelTestDoubles.h"

namespace hk::test {

class TestBridgeSource : public zk::homekit::IBridgeAccessorySource {
public:
    explicit TestBridgeSource(int bridged = 3) {
        bridge = std::make_unique<zk::homekit::CQbBridgeAccessory>("Test Bridge", "SN-BRIDGE");
        bridge->InitializeAccessory();
        bridge->PrepareHapData();
        lookup.AddAccessory(bridge.get());
        for (int i = 0; i < bridged; i++) {
            uint64_t aid = static_cast<uint64_t>(i) + 2;
            accessories.push_back(
                TestAccessory::Build("Switch " + std::to_string(aid), aid,
                                     {[] { return new zk::homekit::CSwitchService("Switch", true); }}));
            lookup.AddAccessory(accessories.back().get());
            visible.push_back(accessories.back()->GetHAPAccessory());
        }
        visible.push_back(nullptr);
        zk::homekit::CHomeKitApp::Instance()->SetBridgeAccessorySource(this);
    }
    ~TestBridgeSource() override { zk::homekit::CHomeKitApp::Instance()->SetBridgeAccessorySource(nullptr); }
    TestBridgeSource(const TestBridgeSource&) = delete;
    TestBridgeSource& operator=(const TestBridgeSource&) = delete;

    void StartAccessories() override { started++; }
    zk::homekit::CAccessoryBase* GetQbBridgeAccessory() override { return bridge.get(); }
    const HAPAccessory* const* GetVisibleAccessoryData() override { return visible.data(); }
    size_t GetNumVisibleAccessories() override { return visible.size() - 1; }

    int Started() const { return started.load(); }
    zk::homekit::CQbBridgeAccessory* Bridge() const { return bridge.get(); }

private:
    TestLookup lookup;
    std::unique_ptr<zk::homekit::CQbBridgeAccessory> bridge;
    std::vector<std::unique_ptr<TestAccessory>> accessories;
    std::vector<const HAPAccessory*> visible;
    std::atomic<int> started{0};
};

}  // namespace hk::test
