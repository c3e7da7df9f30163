#pragma once
// The accessory factory as the plugin and the application see it: forwards
// every operation to CAccessoryFactory::Instance().
#include "homekit/IPluginAccessoryFactory.h"

namespace zk::homekit {

class CFactoryAccess : public IPluginAccessoryFactory {
public:
    // Never destroyed: the run loop may still ask while the process ends.
    static CFactoryAccess* Instance();

    bool Start(zk::wscommunicator::CQbWebsocketCommunicator* session, IAccessoryListener* listener) override;
    void Stop() override;
    bool IsControlTypeSupported(zk::wscommunicator::ControlType type) override;
    size_t GetNumAvailableAccessories() override;
    void GetJSONAccessoryList(picojson::array& list) override;
    bool HandleVisibiltyJSON(const picojson::array& items, bool& changed, std::string& message) override;
    bool GetBridgeJson(picojson::object& record) override;

    void StartAccessories() override;
    CAccessoryBase* GetQbBridgeAccessory() override;
    const HAPAccessory* const* GetVisibleAccessoryData() override;
    size_t GetNumVisibleAccessories() override;
    void RemoveDataForSession(HAPSession* session) override;

    CCharacteristicBase* GetCharacteristic(const HAPCharacteristic* characteristic, const HAPService* service,
                                           const HAPAccessory* accessory) override;
    CAccessoryBase* GetAccessory(const HAPAccessory* accessory) override;
};

}  // namespace zk::homekit
