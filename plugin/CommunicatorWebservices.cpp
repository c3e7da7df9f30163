// Webservice requests relayed by the host, and the built-in webservices.
#include "plugin/Communicator.h"
#include "plugin/HostJsonWriter.h"
#include "plugin/WebserviceAudit.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

void CCommunicator::RegisterWebservice(std::string name, WebserviceHandler handler) {
    // Keys are stored in lower case and HandleWebservice lowers the requested command too, so
    // "Crash" is stored as "crash" and found by a request for "CRASH". Registering a name again
    // overwrites its earlier handler.
    webservices[StrToLower(name)] = std::move(handler);
}

// Runs after the plugin's SetCommunicator, so these replace plugin handlers
// of the same names.
void CCommunicator::RegisterInternalWebservices() {
    RegisterWebservice("exit", [this](xWebserviceRequest_t& r) { return WsExit(r); });
    RegisterWebservice("help", [this](xWebserviceRequest_t& r) { return WsHelp(r); });
    RegisterWebservice("version", [this](xWebserviceRequest_t& r) { return WsVersion(r); });
    RegisterWebservice("strings", [this](xWebserviceRequest_t& r) { return WsPrintStrings(r); });
}

void CCommunicator::HandleWebservice(picojson::value& msg) {
    xWebserviceRequest_t request;
    // Both id and cmd are mandatory: a message lacking either is logged and dropped, and no reply
    // is queued for it.
    if (!msg.is<picojson::object>() || !GetUnsignedInteger(MemberOf(msg, "id"), request.id) ||
        !GetString(MemberOf(msg, "cmd"), request.cmd)) {
        Log("Invalid webservice received!");
        return;
    }
    request.cmd = StrToLower(request.cmd);
    GetString(MemberOf(msg, "user"), request.user);
    if (GetString(MemberOf(msg, "post"), request.post)) {
        // The two characters backslash and n become one line feed, so the four characters a\nb end
        // up as three.
        StrReplace(request.post, "\\n", "\n");
        StrReplace(request.post, "\\r", "\r");
    }
    GetBool(MemberOf(msg, "extern"), request.isExtern);
    HandleWebserviceRequest(request);
}

void CCommunicator::HandleWebserviceRequest(xWebserviceRequest_t& request) {
    Log(("Received webservice: " + request.cmd).c_str());
    auto it = webservices.find(request.cmd);
    // A registered handler takes precedence; the plugin's own HandleWebserviceRequest gets only
    // commands missing from the map. Either one runs to its end before the reply is queued.
    xWebserviceAnswer_t answer =
        it != webservices.end() ? it->second(request) : plugin->HandleWebserviceRequest(request);
    // The request's id is echoed so that the answer can be matched to its request.
    std::map<std::string, picojson::value> m{{"code", JsonNumber(answer.code)},
                                             {"id", JsonNumber(request.id)},
                                             {"value", picojson::value(answer.value)}};
    QueueReply("webservice", m);
}

xWebserviceAnswer_t CCommunicator::WsExit(xWebserviceRequest_t& request) {
    LogDestructiveWebservice(request);
    // Only raises the flag; the answer returned below still goes through QueueReply in
    // HandleWebserviceRequest.
    stop = true;
    return {200, "exiting"};
}

xWebserviceAnswer_t CCommunicator::WsHelp(xWebserviceRequest_t&) {
    std::string text = "Possible webservices: ";
    // Commands that the plugin answers through the fallback are not in this map and so are not
    // listed.
    for (const auto& entry : webservices) text += entry.first + "; ";
    return {200, text};
}

xWebserviceAnswer_t CCommunicator::WsVersion(xWebserviceRequest_t&) {
    return {200, CreateJSONVersionInit().serialize()};
}

xWebserviceAnswer_t CCommunicator::WsPrintStrings(xWebserviceRequest_t&) {
    std::string text;
    // Held for the whole walk, so code that changes the strings under initMutex cannot disturb the
    // iteration.
    std::lock_guard<std::mutex> lock(initMutex);
    for (const auto& [key, value] : strings) text += key + ": '" + value + "';";
    return {200, text};
}

}  // namespace zk::plugin
