/*
 * Binds the value and its error flag to member states and takes the display format from the
 * details as plain text.
 */
#include "wscommunicator/InfoOnlyAnalogControl.h"

#include "wscommunicator/CPJson.h"

namespace zk::wscommunicator {

CInfoOnlyAnalogControl::CInfoOnlyAnalogControl(const std::string& uuid, const std::string& name,
                                               CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::InfoOnlyAnalog) {
    AddStateSlot("value", &value);
    AddStateSlot("error", &error);
}

void CInfoOnlyAnalogControl::SetDetails(picojson::value& details) {
    if (!details.is<picojson::object>()) {
        // Details of another kind restore the default; an object without "format" keeps the
        // present text.
        format = "%.3f";
        return;
    }
    const auto& o = details.get<picojson::object>();
    auto it = o.find("format");
    if (it != o.end()) zk::CPJson::PJsonGetString(it->second, format);
}

void CInfoOnlyAnalogControl::Finalize() { PickStates(); }

bool CInfoOnlyAnalogControl::HasErrorState() const {
    // The member pointer itself is what is tested, so it is read under the member mutex.
    std::lock_guard<zk::utils::CCompactMutex> lock(memberMutex);
    return error != nullptr;
}

}  // namespace zk::wscommunicator
