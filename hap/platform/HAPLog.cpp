/*
 * Sends both kinds of line to the shared log writer, tagged HAP.
 */
#include "hap/platform/HAPLog.h"

#include "utils/Log.h"

void HAPLogError(const std::string& text) { zk::homekit::CLog::Instance()->e("HAP", text); }
void HAPLogInfo(const std::string& text) { zk::homekit::CLog::Instance()->w("HAP", text, ""); }
