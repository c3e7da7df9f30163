#pragma once
#include "homekit/services/OnOffServiceBase.h"

namespace zk::homekit {

// Switch (IID 64, Name 66): On (67).
class CSwitchService : public COnOffServiceBase {
public:
    CSwitchService(std::string name, bool primary);
};

}  // namespace zk::homekit
