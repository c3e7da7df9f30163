#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "PoolController": the actual temperature and a swimming machine, kept in
// a name map. A state the structure lacks is logged on every call for it.
class CPoolControl : public CControl {
public:
    CPoolControl(const std::string& uuid, const std::string& name, CQbWebsocketCommunicator* communicator);
    bool Update(CObjectBase* other, picojson::value& details) override;
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    // The state of that name, or null with an error line. Good until the
    // next structure load.
    CState* State(const std::string& stateName) const { return FindNamedState(stateName); }

    bool SwimMachineActive() const;
    float ActualTemp() const;
    bool HasActualTemp() const { return hasActualTemp.load(); }
    int SwimMachineType() const { return swimmingMachineType.load(); }
    // Type 0 means the pool has none.
    bool HasSwimMachine() const { return SwimMachineType() != 0; }

    void CmdSwimMachineActive(bool on) { SendCommand(on ? "swimmingMachine/1" : "swimmingMachine/0", false); }

private:
    // Rewritten by Update on the loader thread while others may read them.
    std::atomic<bool> hasActualTemp{false};
    std::atomic<int32_t> swimmingMachineType{0};
};

}  // namespace zk::wscommunicator
