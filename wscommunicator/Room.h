#pragma once
#include <cstdint>

#include "wscommunicator/ObjectBase.h"

namespace zk::wscommunicator {

using roomtype = int32_t;

class CRoom : public CObjectBase {
public:
    CRoom(const std::string& uuid, const std::string& name) : CObjectBase(uuid, name) {}
    // Also takes the room type and reports its change.
    bool Update(CObjectBase* other, picojson::value& details) override;
    roomtype RoomType() const { return type; }
    void SetRoomType(roomtype value) { type = value; }

private:
    roomtype type = 0;
};

}  // namespace zk::wscommunicator
