/*
 * Supplies the light bulb's type, IIDs and debug label to COnOffServiceBase, which does the rest.
 */
#include "homekit/services/LightBulbService.h"

#include "hap/api/HAPTypes.h"

namespace zk::homekit {

CLightBulbService::CLightBulbService(std::string name, bool primary)
    : COnOffServiceBase(std::move(name), &kHAPServiceType_LightBulb, 48, 50, 51, "lightbulb", primary) {}

}  // namespace zk::homekit
