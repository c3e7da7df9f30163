/*
 * Keeps an object's name and flags current: Update merges a newer counterpart into it through the
 * locking name accessors.
 */
#include "wscommunicator/ObjectBase.h"

namespace zk::wscommunicator {

CObjectBase::CObjectBase(const std::string& id, const std::string& n) : uuid(id), name(n) {}

bool CObjectBase::Update(CObjectBase* other, picojson::value&) {
    if (!other) return false;
    // Copying the name first means the two objects' mutexes are held in turn, not together, so
    // lock order between objects does not matter.
    std::string otherName = other->Name();
    bool changed = otherName != Name() || other->Favorite() != Favorite() || other->Secured() != Secured();
    SetName(otherName);
    SetFavorite(other->Favorite());
    SetSecured(other->Secured());
    return changed;
}

std::string CObjectBase::Name() const {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    return name;
}

void CObjectBase::SetName(const std::string& value) {
    std::lock_guard<zk::utils::CCompactMutex> lock(textMutex);
    name = value;
}

std::string CObjectBase::GetLogText() const { return Name() + ", " + uuid; }

}  // namespace zk::wscommunicator
