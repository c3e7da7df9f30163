#pragma once
// The two HAP calls that raise events, behind one process-wide indirection so
// that unit tests can record raises instead of serving them. The default is
// the accessory server's own pair of functions.
#include "hap/api/HAPAccessoryServer.h"

namespace zk::homekit {

using HAPRaiseEventFunction = void (*)(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                                       const HAPService* service, const HAPAccessory* accessory);
using HAPRaiseEventOnSessionFunction = void (*)(HAPAccessoryServer* server,
                                                const HAPCharacteristic* characteristic,
                                                const HAPService* service, const HAPAccessory* accessory,
                                                const HAPSession* session);

// Replaces the pair; a null entry restores that entry's default.
void SetHAPRaiseFunctions(HAPRaiseEventFunction raiseEvent,
                          HAPRaiseEventOnSessionFunction raiseEventOnSession);

// What the characteristics call.
void RaiseHAPEvent(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                   const HAPService* service, const HAPAccessory* accessory);
void RaiseHAPEventOnSession(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                            const HAPService* service, const HAPAccessory* accessory,
                            const HAPSession* session);

}  // namespace zk::homekit
