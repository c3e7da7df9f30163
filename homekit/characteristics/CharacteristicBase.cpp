/*
 * Implements what characteristics of every format share: the lifetime of the HAP record, read and
 * write permissions, log names and event delivery. A change enters through
 * ScheduleHAPNotification, which raises the first one directly and hands later ones to the app's
 * schedule. Raising belongs to the run loop thread, so calls from other threads are posted through
 * CLiveCharacteristics. Retiring withdraws posted and scheduled notifications, and has to happen
 * before the record is freed.
 */
#include "homekit/characteristics/CharacteristicBase.h"

#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "homekit/HomeKitApp.h"
#include "homekit/accessories/AccessoryBase.h"
#include "homekit/characteristics/EventRaise.h"
#include "homekit/characteristics/LiveCharacteristics.h"
#include "homekit/services/ServiceBase.h"
#include "utils/Utf8.h"

namespace zk::homekit {

namespace {
constexpr size_t kLogNameBudget = 20;  // service and characteristic name, without the slash
constexpr size_t kLogServiceCut = 10;
}  // namespace

CCharacteristicBase::CCharacteristicBase(std::string name, const HAPUUID* type, uint64_t iid)
    : CHkObjectBase(std::move(name)), type(type), iid(iid) {}

CCharacteristicBase::~CCharacteristicBase() {
    // Qualified because virtual dispatch no longer reaches subclasses here. Notifications are
    // withdrawn first, while the record still exists.
    CCharacteristicBase::Retire();
    FreeHAPRecord();
}

void CCharacteristicBase::Retire() {
    if (!BeginRetire()) return;
    ForgetPostedRaises();
    CHomeKitApp::Instance()->RemoveCharacteristicFromNotificationSchedule(this);
}

void CCharacteristicBase::ForgetPostedRaises() { CLiveCharacteristics::Instance()->Remove(this); }

void CCharacteristicBase::FreeHAPRecord() {
    if (hapRecord && freeRecord) freeRecord(hapRecord);
    // Clearing both pointers makes a repeated call harmless.
    hapRecord = nullptr;
    freeRecord = nullptr;
}

std::string CCharacteristicBase::GetLogName() const {
    // Lengths in bytes; cuts fall on whole UTF-8 characters.
    std::string service = parentService ? parentService->GetName() : "(?)";
    std::string own = GetName();
    // A 17-byte service and an 18-byte own name are cut to 10 bytes each. With a 19-byte service
    // and "On", cutting the service is enough and "On" stays whole.
    if (service.size() + own.size() > kLogNameBudget) {
        if (service.size() > kLogServiceCut) service = zk::utils::Utf8Truncate(service, kLogServiceCut);
        if (service.size() + own.size() > kLogNameBudget) {
            // The service is at most 10 bytes by now, so the unsigned subtraction cannot wrap.
            own = zk::utils::Utf8Truncate(own, kLogNameBudget - service.size());
        }
    }
    return service + "/" + own;
}

void CCharacteristicBase::setHAPInfoCallbacks(HAPCallbackPointer read, HAPCallbackPointer write,
                                              const char* description) {
    setHAPDebugDesc(description);
    setHAPWriteCallback(write);
    setHAPReadCallback(read);
}

void CCharacteristicBase::setHAPReadCallback(HAPCallbackPointer callback) {
    readCallback = callback;
    readAllowed = callback != nullptr;
}

// Changes the permissions without touching the callbacks. Call it after the callback setters,
// since each of those resets its own flag.
void CCharacteristicBase::setHAPReadWriteAllowed(bool read, bool write) {
    readAllowed = read;
    writeAllowed = write;
}

void CCharacteristicBase::setHAPWriteCallback(HAPCallbackPointer callback) {
    writeCallback = callback;
    writeAllowed = callback != nullptr;
}

int32_t CCharacteristicBase::GetControllerID(HAPSession* session) {
    return CHomeKitApp::Instance()->GetHAPSessionPairingId(session);
}

void CCharacteristicBase::ScheduleHAPNotification() {
    // Exactly one caller takes the immediate path.
    if (!firstNotificationImmediate.exchange(false)) {
        CHomeKitApp::Instance()->ScheduleCharacteristicNotification(this);
        return;
    }
    if (HAPPlatformRunLoopIsLoopThread()) {
        RaiseHAPNotification();
        return;
    }
    // Without a service in an accessory the raise would end before raising.
    if (!parentService || !parentService->GetParentAccessory()) return;
    CLiveCharacteristics::Instance()->PostRaise(this);
}

void CCharacteristicBase::RaiseHAPNotification() {
    if (!HAPPlatformRunLoopIsLoopThread()) {
        // The session table and the server belong to the loop.
        if (parentService && parentService->GetParentAccessory())
            CLiveCharacteristics::Instance()->PostRaise(this);
        return;
    }
    if (!parentService) return;
    CHomeKitApp* app = CHomeKitApp::Instance();
    const auto& sessions = app->GetActiveHAPSessions();
    bool paired = app->IsPaired();
    // With no session and no pairing there is nobody to tell.
    if (sessions.empty() && !paired) return;
    CAccessoryBase* accessory = parentService->GetParentAccessory();
    if (!accessory) return;
    const HAPAccessory* accessoryRecord = accessory->GetHAPAccessory();
    HAPAccessoryServer* server = app->GetAccessoryServer();
    const HAPCharacteristic* record = GetHAPCharacteristic();
    const HAPService* serviceRecord = parentService->GetHAPService();
    // Marked after the early returns, so an attempt that ended there does not count as the first
    // event. A raise to connected sessions does count.
    bool first = !eventRaisedOnce.exchange(true);
    if (sessions.empty()) {
        // The very first event is never raised server-wide.
        if (!first) RaiseHAPEvent(server, record, serviceRecord, accessoryRecord);
        return;
    }
    for (const auto& entry : sessions) {
        if (ShouldRaiseHAPEventForSession(entry.first)) {
            RaiseHAPEventOnSession(server, record, serviceRecord, accessoryRecord, entry.first);
        }
    }
}

}  // namespace zk::homekit
