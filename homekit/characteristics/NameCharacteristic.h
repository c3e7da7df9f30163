#pragma once
#include "homekit/characteristics/StringCharacteristic.h"

namespace zk::homekit {

// "Name" of type Name: read-only, holding the text it was made with (cut to
// 64 bytes), and never offline.
class CNameCharacteristic : public CStringCharacteristic {
public:
    CNameCharacteristic(const std::string& text, uint64_t iid);
    void SetDeviceOffline(bool) override {}
};

}  // namespace zk::homekit
