/*
 * Takes over the type of another room and reports whether that or anything the base class compares
 * has changed.
 */
#include "wscommunicator/Room.h"

namespace zk::wscommunicator {

bool CRoom::Update(CObjectBase* other, picojson::value& details) {
    if (!other) return false;
    bool changed = CObjectBase::Update(other, details);
    if (auto* room = dynamic_cast<CRoom*>(other)) {
        changed = changed || room->type != type;
        type = room->type;
    }
    return changed;
}

}  // namespace zk::wscommunicator
