#pragma once
// The typed control pointer that every single-service control accessory
// keeps (window covering, light mood, garage door, thermostat, fan, window,
// security system), with the two guards the subclass contract asks for:
// reads give the accessory's "unbound" value and commands are skipped while
// no control is bound. The pointer is set by the constructor from a control
// and afterwards only through the binding hook (ControlAccessoryBase.h,
// rule 1); both guards hold the binding lock, which is recursive, so they
// work from processState, write handlers and identify steps as well as from
// other threads.
#include <picojson.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "homekit/accessories/ControlAccessoryBase.h"
#include "utils/Log.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

template <typename TControl>
class CTypedControlAccessory : public CControlAccessoryBase {
protected:
    explicit CTypedControlAccessory(TControl* control) : CControlAccessoryBase(control), typed(control) {}
    CTypedControlAccessory(TControl* control, std::string name, std::string model, std::string serialNumber,
                           uint64_t aid)
        : CControlAccessoryBase(control, std::move(name), std::move(model), std::move(serialNumber), aid),
          typed(control) {}
    explicit CTypedControlAccessory(const picojson::object& stored) : CControlAccessoryBase(stored) {}

    void OnControlBound(CControl* control) override { typed = dynamic_cast<TControl*>(control); }

    // A boolean of the stored record; false when missing or of another kind.
    static bool StoredFlag(const picojson::object& stored, const char* key) {
        bool value = false;
        auto it = stored.find(key);
        if (it != stored.end()) zk::wscommunicator::GetBool(it->second, value);
        return value;
    }

    // read(control) while a control is bound, else `unbound`.
    template <typename R, typename Read>
    R ReadBound(R unbound, Read read) const {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
        return typed ? static_cast<R>(read(*typed)) : unbound;
    }
    // send(control) while a control is bound, else nothing.
    template <typename Send>
    void SendBound(Send send) {
        std::lock_guard<zk::utils::CCompactRecursiveMutex> lock(BindingMutex());
        if (typed) send(*typed);
    }
    // An error line of the plugin log: tag "Accessory", the log name, a blank
    // and `text` (a constant of the class; names are arguments, never formats).
    void LogError(const std::string& text) const {
        CLog::Instance()->e("Accessory", GetLogName() + " " + text);
    }

private:
    TControl* typed = nullptr;  // binding lock
};

}  // namespace zk::homekit
