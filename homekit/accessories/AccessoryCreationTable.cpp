#include "homekit/accessories/AccessoryCreationTable.h"

#include "homekit/accessories/AudioPlayerAccessory.h"
#include "homekit/accessories/SceneAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/accessories/TimedSwitchAccessory.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/TimedSwitchControl.h"

namespace zk::homekit {

namespace {
namespace ws = zk::wscommunicator;

// A row whose class is made from its typed control or from a record.
template <typename TAccessory, typename TControl>
xAccessoryMaker_t Row() {
    xAccessoryMaker_t row;
    row.fromControl = [](ws::CControl* control) -> CControlAccessoryBase* {
        auto* typed = dynamic_cast<TControl*>(control);
        return typed ? new TAccessory(typed) : nullptr;
    };
    row.fromRecord = [](const picojson::object& record) -> CControlAccessoryBase* { return new TAccessory(record); };
    return row;
}
}  // namespace

AccessoryCreationTable DefaultAccessoryCreationTable() {
    AccessoryCreationTable table;
    table[ws::ControlType::Switch] = Row<CSwitchAccessory, ws::CSwitchControl>();
    table[ws::ControlType::TimedSwitch] = Row<CTimedSwitchAccessory, ws::CTimedSwitchControl>();
    xAccessoryMaker_t scene = Row<CSceneAccessory, ws::CPushbuttonControl>();
    scene.makes = [](ws::CControl* control) {
        auto* button = dynamic_cast<ws::CPushbuttonControl*>(control);
        return button && button->IsScene();
    };
    table[ws::ControlType::Pushbutton] = scene;
    table[ws::ControlType::AudioPlayer] = Row<CAudioPlayerAccessory, ws::CAudioPlayerControl>();
    return table;
}

}  // namespace zk::homekit
