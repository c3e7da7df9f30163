#pragma once
#include "plugin/PluginTypes.h"

namespace zk::plugin {

// Writes the warning line for a webservice that ends the process or throws
// data away, naming who asked for it. The host decides who may ask; this
// only leaves a trace in the plugin log.
void LogDestructiveWebservice(const xWebserviceRequest_t& request);

}  // namespace zk::plugin
