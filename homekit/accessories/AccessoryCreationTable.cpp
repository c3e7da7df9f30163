/*
 * Builds the map from control type to the makers that turn a controller control, a light mood or a
 * stored record into an accessory object. Two helpers fill the makers in: a template for a class
 * paired with its typed control, and one for the moods of a light. The makers capture nothing and
 * keep no state, so the table can be copied or built again. A maker that a helper does not set
 * stays an empty std::function, which callers must test before they call it. The objects come from
 * new, and whoever calls the maker owns them.
 */
#include "homekit/accessories/AccessoryCreationTable.h"

#include "homekit/accessories/AudioPlayerAccessory.h"
#include "homekit/accessories/GateAccessory.h"
#include "homekit/accessories/IRCAccessory.h"
#include "homekit/accessories/JalousieAccessory.h"
#include "homekit/accessories/LightMoodAccessory.h"
#include "homekit/accessories/SceneAccessory.h"
#include "homekit/accessories/SwitchAccessory.h"
#include "homekit/accessories/TimedSwitchAccessory.h"
#include "homekit/accessories/VentilationAccessory.h"
#include "homekit/accessories/WindowAccessory.h"
#include "wscommunicator/AudioPlayerControl.h"
#include "wscommunicator/GateControl.h"
#include "wscommunicator/IRoomControl.h"
#include "wscommunicator/JalousieControl.h"
#include "wscommunicator/LightControl.h"
#include "wscommunicator/PushbuttonControl.h"
#include "wscommunicator/SwitchControl.h"
#include "wscommunicator/TimedSwitchControl.h"
#include "wscommunicator/VentilationControl.h"
#include "wscommunicator/WindowControl.h"

namespace zk::homekit {

namespace {
namespace ws = zk::wscommunicator;

// A row whose class is made from its typed control or from a record.
template <typename TAccessory, typename TControl>
xAccessoryMaker_t Row() {
    xAccessoryMaker_t row;
    // A control whose class does not fit its type gives null here instead of an accessory bound to
    // the wrong class. fromMood stays empty in these rows.
    row.fromControl = [](ws::CControl* control) -> CControlAccessoryBase* {
        auto* typed = dynamic_cast<TControl*>(control);
        return typed ? new TAccessory(typed) : nullptr;
    };
    row.fromRecord = [](const picojson::object& record) -> CControlAccessoryBase* {
        return new TAccessory(record);
    };
    return row;
}

// One light bulb per mood of a light controller.
xAccessoryMaker_t MoodRow() {
    xAccessoryMaker_t row;
    // One call makes one bulb, so the caller loops over the moods. fromControl stays empty because
    // a light as a whole has no accessory.
    row.fromMood = [](ws::CControl* control, int16_t id, const std::string& name) -> CControlAccessoryBase* {
        auto* light = dynamic_cast<ws::CLightControl*>(control);
        return light ? new CLightMoodAccessory(light, id, name) : nullptr;
    };
    row.fromRecord = [](const picojson::object& record) -> CControlAccessoryBase* {
        return new CLightMoodAccessory(record);
    };
    return row;
}
}  // namespace

AccessoryCreationTable DefaultAccessoryCreationTable() {
    // The alarm (type 11) has an accessory class but no row: it is not offered
    // to HomeKit.
    AccessoryCreationTable table;
    table[ws::ControlType::Jalousie] = Row<CJalousieAccessory, ws::CJalousieControl>();
    table[ws::ControlType::Switch] = Row<CSwitchAccessory, ws::CSwitchControl>();
    table[ws::ControlType::Light] = MoodRow();
    table[ws::ControlType::Gate] = Row<CGateAccessory, ws::CGateControl>();
    table[ws::ControlType::IRoom] = Row<CIRCAccessory, ws::CIRoomControl>();
    table[ws::ControlType::Ventilation] = Row<CVentilationAccessory, ws::CVentilationControl>();
    table[ws::ControlType::Window] = Row<CWindowAccessory, ws::CWindowControl>();
    table[ws::ControlType::TimedSwitch] = Row<CTimedSwitchAccessory, ws::CTimedSwitchControl>();
    xAccessoryMaker_t scene = Row<CSceneAccessory, ws::CPushbuttonControl>();
    // A push button passes only when it is a scene. The caller has to ask this before fromControl,
    // which checks nothing but the class and would make an accessory for a plain push button too.
    scene.makes = [](ws::CControl* control) {
        auto* button = dynamic_cast<ws::CPushbuttonControl*>(control);
        return button && button->IsScene();
    };
    table[ws::ControlType::Pushbutton] = scene;
    table[ws::ControlType::AudioPlayer] = Row<CAudioPlayerAccessory, ws::CAudioPlayerControl>();
    return table;
}

}  // namespace zk::homekit
