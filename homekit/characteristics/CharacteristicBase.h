#pragma once
// A HomeKit characteristic: owns the HAP record that the accessory server
// serves, and raises events when the value HomeKit sees changes. The value
// logic is CGenericCharacteristic; each value format has a class of its own
// in this folder.
#include <atomic>
#include <cstdint>
#include <string>

#include "hap/api/HAPAccessory.h"
#include "hap/api/HAPAccessoryServer.h"
#include "homekit/characteristics/CharacteristicWriteHandler.h"
#include "homekit/characteristics/HkObjectBase.h"

namespace zk::homekit {

class CServiceBase;

// HAP callbacks of every format travel through the base as this generic
// function pointer type; each format casts them back to its record's types.
using HAPCallbackPointer = void (*)();

template <typename F>
HAPCallbackPointer ToHAPCallback(F callback) {
    return reinterpret_cast<HAPCallbackPointer>(callback);
}
inline HAPCallbackPointer ToHAPCallback(std::nullptr_t) { return nullptr; }

class CCharacteristicBase : public CHkObjectBase {
public:
    ~CCharacteristicBase() override;

    std::string GetLogName() const override;
    const HAPCharacteristic* GetHAPCharacteristic() const {
        return static_cast<const HAPCharacteristic*>(hapRecord);
    }
    // Builds the HAP record from the fields; the service calls it when it
    // stores the characteristic, so every setter below comes before that.
    virtual void PrepareHAPCharacteristic() {}

    template <typename R, typename W>
    void setHAPInfo(R readCallback, W writeCallback, const char* debugDescription) {
        setHAPInfoCallbacks(ToHAPCallback(readCallback), ToHAPCallback(writeCallback), debugDescription);
    }
    virtual void setHAPReadCallback(HAPCallbackPointer callback);
    virtual void setHAPReadWriteAllowed(bool read, bool write);
    virtual void setHAPWriteCallback(HAPCallbackPointer callback);
    virtual void setHAPDebugDesc(const char* text) { debugDescription = text; }
    virtual void setHAPNotifyEnabled(bool enabled) { notifyEnabled = enabled; }
    virtual void setHAPUnit(HAPCharacteristicUnits value) { unit = value; }
    virtual void SetDeviceOffline(bool offline) { this->offline.store(offline); }
    virtual bool GetDeviceOffline() const { return offline.load(); }
    // Forget what was sent to the session's HomeKit controller.
    virtual void RemoveDataForSession(HAPSession*) {}
    virtual bool ShouldRaiseHAPEventForSession(HAPSession*) { return true; }

    void setWriteHandler(ICharacteristicWriteHandler* handler) { writeHandler.store(handler); }
    ICharacteristicWriteHandler* getWriteHandler() const { return writeHandler.load(); }
    void SetParentService(CServiceBase* service) { parentService = service; }
    CServiceBase* GetParentService() const { return parentService; }
    HAPCallbackPointer getHAPReadCallback() const { return readAllowed ? readCallback : nullptr; }
    HAPCallbackPointer getHAPWriteCallback() const { return writeAllowed ? writeCallback : nullptr; }
    uint64_t GetIID() const { return iid; }
    bool IsNotifyEnabled() const { return notifyEnabled; }
    HAPCharacteristicUnits GetUnit() const { return unit; }

    // The pairing ID of the HomeKit controller behind the session.
    static int32_t GetControllerID(HAPSession* session);

    // The first notification is raised at once (on the run loop: posted there
    // from other threads), later ones go to the application's scheduler.
    void ScheduleHAPNotification();
    // Run-loop thread only; called elsewhere, it is posted to the loop.
    void RaiseHAPNotification();

    // Stops every call that other threads could still make into this object:
    // posted raises, the end of its window on the timer, a scheduled
    // notification. The service calls it on all its characteristics before it
    // deletes any, and the destructors call it too; later calls do nothing.
    virtual void Retire();
    bool IsRetired() const { return retired.load(); }

protected:
    CCharacteristicBase(std::string name, const HAPUUID* type, uint64_t iid);

    void setHAPInfoCallbacks(HAPCallbackPointer read, HAPCallbackPointer write, const char* description);
    // Stores both callbacks and leaves the two permission flags as they are.
    void storeHAPCallbacks(HAPCallbackPointer read, HAPCallbackPointer write) {
        readCallback = read;
        writeCallback = write;
    }
    // A zeroed record of the format's type, owned by this object (an earlier
    // one is freed).
    template <typename R>
    R* NewHAPRecord() {
        FreeHAPRecord();
        R* record = new R();
        hapRecord = record;
        freeRecord = [](void* p) { delete static_cast<R*>(p); };
        return record;
    }
    // The fields every record shares, and the common permission rule.
    template <typename R>
    void FillHAPRecordPrefix(R* record, HAPCharacteristicFormat format) const {
        record->format = format;
        record->iid = iid;
        record->characteristicType = type;
        record->debugDescription = debugDescription;
        record->properties.readable = getHAPReadCallback() != nullptr;
        record->properties.writable = getHAPWriteCallback() != nullptr;
        record->properties.supportsEventNotification = record->properties.readable && notifyEnabled;
    }
    // Marks this object as retired; true for the first caller only.
    bool BeginRetire() { return !retired.exchange(true); }
    void ForgetPostedRaises();

    uint32_t maxLength = 0;  // byte limit of a Data value

private:
    void FreeHAPRecord();

    std::atomic<bool> offline{false};
    const HAPUUID* const type;
    const uint64_t iid;
    HAPCallbackPointer writeCallback = nullptr;
    HAPCallbackPointer readCallback = nullptr;
    const char* debugDescription = "undefined.base";
    bool notifyEnabled = false;
    bool readAllowed = true;
    bool writeAllowed = true;
    HAPCharacteristicUnits unit = kHAPCharacteristicUnits_None;
    std::atomic<bool> eventRaisedOnce{false};
    std::atomic<bool> firstNotificationImmediate{true};
    std::atomic<ICharacteristicWriteHandler*> writeHandler{nullptr};
    void* hapRecord = nullptr;
    void (*freeRecord)(void*) = nullptr;
    CServiceBase* parentService = nullptr;
    std::atomic<bool> retired{false};
};

}  // namespace zk::homekit
