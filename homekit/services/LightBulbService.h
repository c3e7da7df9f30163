#pragma once
#include "homekit/services/OnOffServiceBase.h"

namespace zk::homekit {

// Light bulb (IID 48, Name 50): On (51).
class CLightBulbService : public COnOffServiceBase {
public:
    CLightBulbService(std::string name, bool primary);
};

}  // namespace zk::homekit
