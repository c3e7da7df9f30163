#pragma once
// How the catalogue's services configure the characteristics that use the
// format's own callbacks: permissions as they reach the record, debug
// description and unit.
#include "homekit/characteristics/CharacteristicBase.h"

namespace zk::homekit {

struct CharacteristicPerms {
    bool read;
    bool write;
    bool events;
};
constexpr CharacteristicPerms kPermsReadEvents{true, false, true};
constexpr CharacteristicPerms kPermsReadWriteEvents{true, true, true};
constexpr CharacteristicPerms kPermsWrite{false, true, false};

template <typename C>
C* Configured(C* characteristic, const char* debugDescription, CharacteristicPerms perms,
              HAPCharacteristicUnits unit = kHAPCharacteristicUnits_None) {
    characteristic->setHAPDebugDesc(debugDescription);
    characteristic->setHAPReadWriteAllowed(perms.read, perms.write);
    characteristic->setHAPNotifyEnabled(perms.events);
    characteristic->setHAPUnit(unit);
    return characteristic;
}

}  // namespace zk::homekit
