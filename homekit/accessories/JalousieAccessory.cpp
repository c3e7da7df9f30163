/*
 * Translates in both directions between a controller blind and a HomeKit window covering.
 * Controller states arrive in processState, which reads the bound control, converts to percent and
 * degrees and updates the characteristics; HomeKit writes arrive in handleCharacteristicWrite,
 * which converts back and sends one command. Whether the blind has slats is fixed at construction
 * and decides if tilt is created, reported and written. InitializeAccessory has to run before
 * either path does anything, since both return early while the service pointer is null.
 */
#include "homekit/accessories/JalousieAccessory.h"

#include <algorithm>
#include <cmath>

#include "homekit/accessories/IdentifyPatterns.h"
#include "wscommunicator/WsUtils.h"

namespace zk::homekit {

namespace ws = zk::wscommunicator;

// A null control counts as a blind without slats. The flag is const, so a later difference can
// only be reported as a mismatch, not corrected in place.
CJalousieAccessory::CJalousieAccessory(ws::CJalousieControl* control)
    : CTypedControlAccessory(control), isJalousie(control && control->IsJalousie()) {}

CJalousieAccessory::CJalousieAccessory(const picojson::object& stored)
    : CTypedControlAccessory(stored), isJalousie(StoredFlag(stored, "isJalousie")) {}

// Shutdown comes first, then the write handlers are detached. The service is null if
// InitializeAccessory never ran, and the tilt characteristic is null for a blind without slats,
// hence both tests.
CJalousieAccessory::~CJalousieAccessory() {
    Shutdown();
    if (!service) return;
    for (CCharacteristicBase* c : {static_cast<CCharacteristicBase*>(service->TargetPosition()),
                                   static_cast<CCharacteristicBase*>(service->HoldPosition()),
                                   static_cast<CCharacteristicBase*>(service->TargetHorizontalTiltAngle())})
        if (c) c->setWriteHandler(nullptr);
}

void CJalousieAccessory::AddControlMismatches(CControl* control, bool& changed) {
    // Gaining or losing the slats means other characteristics: a rebuild.
    if (auto* jalousie = dynamic_cast<ws::CJalousieControl*>(control))
        if (jalousie->IsJalousie() != isJalousie) changed = true;
}

// The key has to match the one the restoring constructor reads, or a jalousie would come back
// without its tilt.
void CJalousieAccessory::GetJson(picojson::object& object) const {
    CControlAccessoryBase::GetJson(object);
    object["isJalousie"] = picojson::value(isJalousie);
}

void CJalousieAccessory::InitializeAccessory() {
    CControlAccessoryBase::InitializeAccessory();
    service = new CWindowCoveringService(GetHomeKitName(), true, isJalousie);
    StoreService(service);
    // Writes to these characteristics come back through handleCharacteristicWrite, which tells
    // them apart by pointer. A characteristic that gets a handler here also needs a branch there
    // and an entry in the destructor's list.
    service->TargetPosition()->setWriteHandler(WriteGate());
    service->HoldPosition()->setWriteHandler(WriteGate());
    if (isJalousie) service->TargetHorizontalTiltAngle()->setWriteHandler(WriteGate());
}

// ---------------------------------------------------------------- conversions

std::optional<int32_t> CJalousieAccessory::ZkToHkPos(double position) {
    // NaN passes through the min/max clamp unchanged, so it has to be caught here; after this the
    // rounding has a value in 0 to 100 and can be dereferenced. A position of 0.25, a quarter
    // down, gives 25 and so 75 percent open.
    if (std::isnan(position)) return std::nullopt;
    std::optional<int32_t> down = ws::RoundToInt32(std::min(std::max(position, 0.0), 1.0) * 100.0, 0, 100);
    return 100 - *down;
}

// The factor 0.9 scales 100 percent to 90 degrees: half closed slats (0.5) give -45, and 1.2 would
// give -108 and is held at -90.
std::optional<int32_t> CJalousieAccessory::ZkToHkShadePos(double position) {
    // -round(x) is round(-x) when rounding half away from zero.
    return ws::RoundToInt32(-(position * 100.0 * 0.9), -90, 0);
}

int32_t CJalousieAccessory::HkToZkShadePos(int32_t angle) const {
    if (angle > 0) {
        LogError("  HkToZkShadePos - unsupported target horizontal tilt angle >0 - will be converted to 0!");
        angle = 0;
    }
    // An angle of -45 gives 50 percent and -30 gives 33, which ZkToHkShadePos turns back into -30.
    return ws::RoundToInt32(-static_cast<double>(angle) / 90.0 * 100.0, 0, 100).value_or(0);
}

// ------------------------------------------------------------- control access

double CJalousieAccessory::StatePosition() const {
    return ReadBound(0.0, [](const ws::CJalousieControl& c) { return c.StatePosition(); });
}
double CJalousieAccessory::StateTargetPosition() const {
    return ReadBound(0.0, [](const ws::CJalousieControl& c) { return c.StateTargetPosition(); });
}
double CJalousieAccessory::StateShadePosition() const {
    return ReadBound(0.0, [](const ws::CJalousieControl& c) { return c.StateShadePosition(); });
}
double CJalousieAccessory::StateShadeTargetPosition() const {
    return ReadBound(0.0, [](const ws::CJalousieControl& c) { return c.StateShadeTargetPosition(); });
}
// The fallback 0 means at rest, so without a control processState lets the targets follow the
// current values.
int CJalousieAccessory::StateDirection() const {
    return ReadBound(0, [](const ws::CJalousieControl& c) { return c.StateDirection(); });
}

// With on false the movement in this direction is ended; the identify sequence relies on such
// pairs.
void CJalousieAccessory::CmdUp(bool on) {
    SendBound([on](ws::CJalousieControl& c) { on ? c.CmdUp() : c.CmdUpOff(); });
}
void CJalousieAccessory::CmdDown(bool on) {
    SendBound([on](ws::CJalousieControl& c) { on ? c.CmdDown() : c.CmdDownOff(); });
}
void CJalousieAccessory::CmdStop() {
    SendBound([](ws::CJalousieControl& c) { c.CmdStop(); });
}
void CJalousieAccessory::CmdManualPosition(int position) {
    SendBound([position](ws::CJalousieControl& c) { c.CmdManualPosition(position); });
}
void CJalousieAccessory::CmdManualLamelle(int lamelle) {
    SendBound([lamelle](ws::CJalousieControl& c) { c.CmdManualLamelle(lamelle); });
}
void CJalousieAccessory::CmdManualPosAndLamelle(int position, int lamelle) {
    SendBound([position, lamelle](ws::CJalousieControl& c) { c.CmdManualPosAndLamelle(position, lamelle); });
}

// ------------------------------------------------------------------- mapping

void CJalousieAccessory::UpdatePositionState() {
    // HomeKit counts towards open, the controller towards closed, so the directions swap: -1 (up)
    // becomes 1, increasing; 1 (down) becomes 0, decreasing; anything else is 2, stopped.
    int direction = StateDirection();
    service->PositionState()->updateValue(direction == -1 ? 1 : direction == 1 ? 0 : 2, true);
}

void CJalousieAccessory::processState(CState*) {
    if (!service) return;
    UpdatePositionState();
    std::optional<int32_t> current = ZkToHkPos(StatePosition());
    std::optional<int32_t> target = ZkToHkPos(StateTargetPosition());
    std::optional<int32_t> currentTilt, targetTilt;
    if (isJalousie) {
        currentTilt = ZkToHkShadePos(StateShadePosition());
        targetTilt = ZkToHkShadePos(StateShadeTargetPosition());
    }
    // A blind stopped by hand at 0.4 on its way to 1.0 would otherwise show 60 percent with a
    // target of 0, and HomeKit would display it as still closing. At rest the target becomes 60
    // too.
    if (StateDirection() == 0) {
        target = current;
        if (isJalousie) targetTilt = currentTilt;
    }
    // A value the controller could not give (NaN) leaves HomeKit's as it is.
    if (current) service->CurrentPosition()->updateValue(static_cast<uint8_t>(*current), true);
    if (target) service->TargetPosition()->updateValue(static_cast<uint8_t>(*target), true);
    if (currentTilt) service->CurrentHorizontalTiltAngle()->updateValue(*currentTilt, true);
    if (targetTilt) service->TargetHorizontalTiltAngle()->updateValue(*targetTilt, true);
}

void CJalousieAccessory::handleCharacteristicWrite(CCharacteristicBase* characteristic) {
    if (!service || !characteristic) return;
    if (characteristic == service->TargetPosition()) {
        handleTargetPositionWrite(service->TargetPosition()->readValue());
    } else if (characteristic == service->HoldPosition()) {
        // Hold works like a push button: it is put back to false at once, and a write stops the
        // blind whatever value was written.
        service->HoldPosition()->updateValue(false, true);
        CmdStop();
    } else if (isJalousie && characteristic == service->TargetHorizontalTiltAngle()) {
        handleTargetTiltAngleWrite(service->TargetHorizontalTiltAngle()->readValue());
    }
}

void CJalousieAccessory::handleTargetPositionWrite(int target) {
    int position = HkToZkPos(target);
    if (!isJalousie) {
        CmdManualPosition(position);
        return;
    }
    // Moving up opens the slats; moving down or staying closes them.
    int current = service ? HkToZkPos(service->CurrentPosition()->readValue()) : 0;
    // The comparison is in controller percent, where smaller is higher, against the position last
    // shown to HomeKit. From 60 percent open (40), a target of 80 gives 20 and slats 0; a target
    // of 60 gives 40, not below 40, so slats 100. Without a service current is 0 and the slats
    // close.
    CmdManualPosAndLamelle(position, position < current ? 0 : 100);
}

void CJalousieAccessory::handleTargetTiltAngleWrite(int angle) { CmdManualLamelle(HkToZkShadePos(angle)); }

// ------------------------------------------------------------------ identify

void CJalousieAccessory::IdentifyCmd(bool down, bool on) { down ? CmdDown(on) : CmdUp(on); }

// Nearly open: it first moves down.
int32_t CJalousieAccessory::PerformIdentify(uint8_t step, int32_t saved) {
    // The position matters only at step 1; later steps take the direction from saved, so the
    // blind's own movement cannot change the sequence midway. True means down, as in IdentifyCmd.
    bool first = step == 1 && service && service->CurrentPosition()->readValue() > 95;
    return IdentifyMoveTwiceEachWay(step, saved, first, [this](bool way, bool on) { IdentifyCmd(way, on); });
}

}  // namespace zk::homekit
