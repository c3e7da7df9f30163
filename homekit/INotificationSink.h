#pragma once
// Where the application hands characteristics whose change is to be raised
// later (the notification scheduler's Add and Remove).
namespace zk::homekit {

class CCharacteristicBase;

class INotificationSink {
public:
    virtual ~INotificationSink() = default;
    // The characteristic changed; RaiseHAPNotification() is due on the run loop.
    virtual void Add(CCharacteristicBase* characteristic) = 0;
    // The characteristic goes away: nothing may be raised for it any more.
    virtual void Remove(CCharacteristicBase* characteristic) = 0;
};

}  // namespace zk::homekit
