/*
 * Connects a button to its "active" state and reads the type that decides whether it counts as a
 * scene.
 */
#include "wscommunicator/PushbuttonControl.h"

#include "wscommunicator/CPJson.h"

namespace zk::wscommunicator {

CPushbuttonControl::CPushbuttonControl(const std::string& uuid, const std::string& name,
                                       CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Pushbutton) {
    AddStateSlot("active", &active);
}

void CPushbuttonControl::SetDetails(picojson::value& details) {
    // Details that are not an object reset the type, so a former scene (511) becomes 0; an object
    // without "type" leaves 511 in place.
    if (!details.is<picojson::object>()) {
        buttonType.store(0);
        return;
    }
    int type = buttonType.load();  // a missing key or another kind keeps it
    {
        const auto& o = details.get<picojson::object>();
        auto it = o.find("type");
        if (it != o.end()) zk::CPJson::PJsonGetInt(it->second, type);
    }
    buttonType.store(type);
}

void CPushbuttonControl::Finalize() { PickStates(); }

}  // namespace zk::wscommunicator
