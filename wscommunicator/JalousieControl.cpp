/*
 * Binds a blind's eleven states to members, keeps two settings from the details and builds the
 * position and slat commands. SetDetails and Update share ReadDetails but start it from different
 * values, which decides what a missing key means. The settings are atomics, so readers need no
 * lock for them. The combined position command falls back to two single ones, depending on the
 * controller version.
 */
#include "wscommunicator/JalousieControl.h"

#include "wscommunicator/CPJson.h"
#include "wscommunicator/NumberText.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace zk::wscommunicator {

namespace {
// These match the member initialisers in the header, so a control whose details were never read
// has the same settings.
constexpr bool kDefaultAutomatic = false;
constexpr int kDefaultAnimation = -1;
}  // namespace

CJalousieControl::CJalousieControl(const std::string& uuid, const std::string& name,
                                   CQbWebsocketCommunicator* c)
    : CControl(uuid, name, c, ControlType::Jalousie) {
    AddStateSlot("up", &up);
    AddStateSlot("down", &down);
    AddStateSlot("position", &position);
    AddStateSlot("shadePosition", &shadePosition);
    AddStateSlot("targetPosition", &targetPosition);
    // The reported name differs from the member's: this one is read through
    // StateShadeTargetPosition.
    AddStateSlot("targetPositionLamelle", &shadeTargetPosition);
    AddStateSlot("safetyActive", &safetyActive);
    AddStateSlot("autoAllowed", &autoAllowed);
    AddStateSlot("autoActive", &autoActive);
    AddStateSlot("locked", &locked);
    AddStateSlot("infoText", &infoText);
}

void CJalousieControl::ReadDetails(const picojson::value& details, bool& automatic, int& anim) {
    if (!details.is<picojson::object>()) return;
    const auto& o = details.get<picojson::object>();
    auto it = o.find("isAutomatic");
    if (it != o.end()) zk::CPJson::PJsonGetBool(it->second, automatic);
    it = o.find("animation");
    if (it != o.end()) zk::CPJson::PJsonGetInt(it->second, anim);
}

void CJalousieControl::SetDetails(picojson::value& details) {
    // An object starts from the present values, so a missing key changes nothing; any other kind
    // puts both settings back to the defaults.
    bool automatic = details.is<picojson::object>() ? isAutomatic.load() : kDefaultAutomatic;
    int anim = details.is<picojson::object>() ? animation.load() : kDefaultAnimation;
    ReadDetails(details, automatic, anim);
    isAutomatic.store(automatic);
    animation.store(anim);
}

bool CJalousieControl::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CControl::Update(other, details);
    // Only null keeps the settings on a reload. Another non-object passes through ReadDetails
    // untouched and so stores the defaults.
    if (details.is<picojson::null>()) return changed;
    // Fresh values start at the creation defaults, so unchanged details give
    // the same members on a reload as at creation.
    bool automatic = kDefaultAutomatic;
    // If animation was 0 and the new details lack the key, it becomes -1, IsJalousie turns false
    // and a change is reported.
    int anim = kDefaultAnimation;
    ReadDetails(details, automatic, anim);
    // Two separate statements, so that both values are stored whichever of them changed.
    if (isAutomatic.exchange(automatic) != automatic) changed = true;
    if (animation.exchange(anim) != anim) changed = true;
    return changed;
}

void CJalousieControl::Finalize() { PickStates(); }

int CJalousieControl::StateDirection() const {
    if (StateUp()) return -1;
    return StateDown() ? 1 : 0;
}

void CJalousieControl::CmdManualPosition(int target) {
    // A target of 50 is sent as "manualPosition/50/force".
    SendCommand("manualPosition/" + IntText(target) + "/force", false);
}

void CJalousieControl::CmdManualLamelle(int lamelle) {
    SendCommand("manualLamelle/" + IntText(lamelle) + "/force", false);
}

void CJalousieControl::CmdManualPosAndLamelle(int target, int lamelle) {
    // A missing communicator counts as an older controller and takes the two-command path.
    if (Communicator() && Communicator()->HasRequiredVersion("12.1.5.18")) {
        // Position comes first, then slats: 50 and 30 give "manualPosBlind/50/30/force".
        SendCommand("manualPosBlind/" + IntText(target) + "/" + IntText(lamelle) + "/force", false);
        return;
    }
    // In the fallback the slat command is queued ahead of the position command, the reverse of the
    // field order above.
    CmdManualLamelle(lamelle);
    CmdManualPosition(target);
}

}  // namespace zk::wscommunicator
