/*
 * Supplies the switch's type, IIDs and debug label to COnOffServiceBase, which does the rest.
 */
#include "homekit/services/SwitchService.h"

#include "hap/api/HAPTypes.h"

namespace zk::homekit {

CSwitchService::CSwitchService(std::string name, bool primary)
    : COnOffServiceBase(std::move(name), &kHAPServiceType_Switch, 64, 66, 67, "switch", primary) {}

}  // namespace zk::homekit
