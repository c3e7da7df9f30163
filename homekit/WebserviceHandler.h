#pragma once
// The HomeKit webservices: pairing information with the setup page, status,
// unpairing, the accessory list and its visibility, the crash on request and
// the clean-up of idle HAP sessions. Every handler runs on the host link
// thread and blocks it until it returns; answers that are JSON are compact,
// with sorted keys and "/" written as "\/".
#include <picojson.h>

#include "plugin/ICommunicator.h"
#include "plugin/PluginTypes.h"

namespace zk::homekit {

class CWebserviceHandler {
public:
    virtual ~CWebserviceHandler() = default;

    // "pairingInfo", "status", "unpair", "accessoriesList",
    // "accessoriesUpdate", "crash", "cleanupSessions", in this order.
    void RegisterWebservices(zk::plugin::ICommunicator* communicator);

    zk::plugin::xWebserviceAnswer_t WSPairingInfo(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSStatus(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSUnpair(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSAccessoriesList(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSAccessoriesUpdate(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSCrash(zk::plugin::xWebserviceRequest_t& request);
    zk::plugin::xWebserviceAnswer_t WSCleanupSessions(zk::plugin::xWebserviceRequest_t& request);

    // The status object as JSON text.
    std::string GetWSStatusResponse();
    // Writes nothing.
    void LogWSRequest(const zk::plugin::xWebserviceRequest_t& request);
    // An answer above 299 gives the error line "WS RespErr:  <cmd>: (<code>) '<value>'".
    void LogWSResponse(const zk::plugin::xWebserviceRequest_t& request,
                       const zk::plugin::xWebserviceAnswer_t& answer);

private:
    using Handler =
        zk::plugin::xWebserviceAnswer_t (CWebserviceHandler::*)(zk::plugin::xWebserviceRequest_t&);
    zk::plugin::xWebserviceAnswer_t Answer(Handler handler, zk::plugin::xWebserviceRequest_t& request);
};

}  // namespace zk::homekit
