/*
 * Forwards event raises through two function pointers that can be swapped at run time. Each is an
 * atomic of its own, so a raise on another thread calls either the old or the new function, but
 * the pair does not change in one step.
 */
#include "homekit/characteristics/EventRaise.h"

#include <atomic>

namespace zk::homekit {

namespace {
std::atomic<HAPRaiseEventFunction> g_raiseEvent{HAPAccessoryServerRaiseEvent};
std::atomic<HAPRaiseEventOnSessionFunction> g_raiseEventOnSession{HAPAccessoryServerRaiseEventOnSession};
}  // namespace

void SetHAPRaiseFunctions(HAPRaiseEventFunction raiseEvent,
                          HAPRaiseEventOnSessionFunction raiseEventOnSession) {
    // Null is replaced before the store, so the raising functions can call what they load without
    // a test.
    g_raiseEvent.store(raiseEvent ? raiseEvent : HAPAccessoryServerRaiseEvent);
    g_raiseEventOnSession.store(raiseEventOnSession ? raiseEventOnSession
                                                    : HAPAccessoryServerRaiseEventOnSession);
}

void RaiseHAPEvent(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                   const HAPService* service, const HAPAccessory* accessory) {
    g_raiseEvent.load()(server, characteristic, service, accessory);
}

void RaiseHAPEventOnSession(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                            const HAPService* service, const HAPAccessory* accessory,
                            const HAPSession* session) {
    g_raiseEventOnSession.load()(server, characteristic, service, accessory, session);
}

}  // namespace zk::homekit
