#pragma once
// What the four switch-type accessories share: one switch service whose On
// follows one value of the control, HomeKit writes of On that become the
// control's command, and an identify that blinks the switch twice.
// CSwitchAccessory, CTimedSwitchAccessory, CSceneAccessory and
// CAudioPlayerAccessory differ only in their control class, model text, the
// state they react to, and the getter and command they use.
#include <picojson.h>

#include <string>

#include "homekit/accessories/ControlAccessoryBase.h"
#include "homekit/characteristics/OnCharacteristic.h"
#include "homekit/services/SwitchService.h"

namespace zk::homekit {

class CSwitchTypeAccessory : public CControlAccessoryBase {
public:
    ~CSwitchTypeAccessory() override;

    // Information and pairing, then a primary switch service named GetHomeKitName().
    void InitializeAccessory() override;
    // On follows the control's value when the state is one this accessory
    // reacts to; events only when HomeKit would see On change.
    void processState(CState* state) override;
    // On's written value becomes the control's command.
    void handleCharacteristicWrite(CCharacteristicBase* characteristic) override;
    // Steps 1 and 5 the opposite of On before the sequence, steps 3 and 8 On
    // as it was: the switch ends as it began.
    int32_t PerformIdentify(uint8_t step, int32_t saved) override;

    CSwitchService* GetSwitchService() const { return switchService; }
    COnCharacteristic* On() const { return on; }

protected:
    explicit CSwitchTypeAccessory(CControl* control) : CControlAccessoryBase(control) {}
    explicit CSwitchTypeAccessory(const picojson::object& stored) : CControlAccessoryBase(stored) {}

    // The accessory's state operation and command (StateActive/CmdActive, or
    // StatePlay/CmdPlay).
    virtual bool ReadSwitchState() = 0;
    virtual void SendSwitchCommand(bool on) = 0;
    virtual bool ReactsTo(const std::string& stateName) const = 0;
    // On as HomeKit is told it; false before the service exists.
    bool OnValue() const;

private:
    CSwitchService* switchService = nullptr;
    COnCharacteristic* on = nullptr;
};

// The typed control pointer, set only through the binding hook.
template <typename TControl>
class CTypedSwitchAccessory : public CSwitchTypeAccessory {
protected:
    explicit CTypedSwitchAccessory(TControl* control) : CSwitchTypeAccessory(control), typed(control) {}
    explicit CTypedSwitchAccessory(const picojson::object& stored) : CSwitchTypeAccessory(stored) {}

    void OnControlBound(CControl* control) override { typed = dynamic_cast<TControl*>(control); }

    // The control's value while one is bound, else On as it is (so that
    // processing without a control changes nothing).
    template <typename Read>
    bool ReadBound(Read read) {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
        return typed ? read(*typed) : OnValue();
    }
    // The command while a control is bound, else nothing.
    template <typename Send>
    void SendBound(Send send) {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
        if (typed) send(*typed);
    }

private:
    TControl* typed = nullptr;  // binding lock
};

}  // namespace zk::homekit
