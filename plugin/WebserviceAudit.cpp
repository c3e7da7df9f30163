/*
 * Logs a request's command, user and extern mark as one warning line; its post data is not part of
 * it.
 */
#include "plugin/WebserviceAudit.h"

#include "utils/Log.h"

namespace zk::plugin {

void LogDestructiveWebservice(const xWebserviceRequest_t& request) {
    std::string line =
        "Destructive webservice '" + request.cmd + "' requested by user '" + request.user + "'";
    if (request.isExtern) line += " (extern)";
    zk::homekit::CLog::Instance()->w("Webservice", line, "");
}

}  // namespace zk::plugin
