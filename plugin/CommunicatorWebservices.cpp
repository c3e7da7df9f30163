// Webservice requests relayed by the host.
#include "plugin/Communicator.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

void CCommunicator::RegisterWebservice(std::string name, WebserviceHandler handler) {
    webservices[StrToLower(name)] = std::move(handler);
}

void CCommunicator::RegisterInternalWebservices() {}

void CCommunicator::HandleWebservice(picojson::value&) {}

}  // namespace zk::plugin
