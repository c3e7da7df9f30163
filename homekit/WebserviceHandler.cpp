/*
 * Answers the host's HomeKit webservice requests. RegisterWebservices binds each command name to a
 * member function, and a registered request then runs through Answer, which calls the handler and
 * logs an answer with a high code. The handlers keep no state here: they read and change the
 * CHomeKitApp and CHomeKitPlugin singletons and the accessory factory, then turn the outcome into
 * a status code with a text or JSON body.
 */
#include "homekit/WebserviceHandler.h"

#include <string>

#include "homekit/HomeKitApp.h"
#include "homekit/HomeKitPlugin.h"
#include "homekit/IPluginAccessoryFactory.h"
#include "homekit/accessories/AccessoryBase.h"
#include "plugin/WebserviceAudit.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

using zk::plugin::xWebserviceAnswer_t;
using zk::plugin::xWebserviceRequest_t;

namespace {
const char kTag[] = "Webservice";

std::string Serialize(const picojson::object& object) { return picojson::value(object).serialize(); }
}  // namespace

void CWebserviceHandler::RegisterWebservices(zk::plugin::ICommunicator* communicator) {
    if (!communicator) return;
    // Member function pointers let one lambda form serve all commands; a new webservice needs only
    // a row here and its handler.
    const std::pair<const char*, Handler> table[] = {
        {"pairingInfo", &CWebserviceHandler::WSPairingInfo},
        {"status", &CWebserviceHandler::WSStatus},
        {"unpair", &CWebserviceHandler::WSUnpair},
        {"accessoriesList", &CWebserviceHandler::WSAccessoriesList},
        {"accessoriesUpdate", &CWebserviceHandler::WSAccessoriesUpdate},
        {"crash", &CWebserviceHandler::WSCrash},
        {"cleanupSessions", &CWebserviceHandler::WSCleanupSessions},
    };
    for (const auto& entry : table) {
        Handler handler = entry.second;
        // The handler pointer is captured by value because the table ends with this function. The
        // captured this means the object must outlive the registered callbacks.
        communicator->RegisterWebservice(
            entry.first, [this, handler](xWebserviceRequest_t& r) { return Answer(handler, r); });
    }
}

// Logging happens only on this path, so a WS method called directly leaves no line for a failed
// answer.
xWebserviceAnswer_t CWebserviceHandler::Answer(Handler handler, xWebserviceRequest_t& request) {
    LogWSRequest(request);
    xWebserviceAnswer_t answer = (this->*handler)(request);
    LogWSResponse(request, answer);
    return answer;
}

void CWebserviceHandler::LogWSRequest(const xWebserviceRequest_t&) {}

void CWebserviceHandler::LogWSResponse(const xWebserviceRequest_t& request,
                                       const xWebserviceAnswer_t& answer) {
    // The 202 of WSPairingInfo stays silent, while the 304 of WSAccessoriesUpdate is logged like
    // the 4xx and 5xx answers.
    if (answer.code <= 299) return;
    CLog::Instance()->e(kTag, "WS RespErr:  " + request.cmd + ": (" + std::to_string(answer.code) + ") '" +
                                  answer.value + "'");
}

xWebserviceAnswer_t CWebserviceHandler::WSPairingInfo(xWebserviceRequest_t&) {
    CHomeKitApp* app = CHomeKitApp::Instance();
    const std::string payload = app->GetSetupPayload();
    const std::string code = app->GetSetupCode();
    const std::string path = zk::utils::FSHandler::GetZkFsStoragePath();
    CAccessoryBase* bridge = app->GetBridgeAccessory();
    // Without a run loop there is no bridge, and no name to give.
    const std::string name = bridge ? bridge->GetName() : "";
    const bool active = app->IsAccessoryServerActive();
    const bool paired = app->IsPaired();
    // Missing setup data is tested before the pairing state, so a paired accessory without a setup
    // code answers 404 and not 403.
    if (payload.empty() || code.empty()) {
        return {404, "HomeKit Pairing Info not available! (SetupPayload/SetupCode)"};
    }
    if (paired) return {403, "Already paired!"};
    picojson::object info;
    info["accessoryName"] = picojson::value(name);
    // The path is joined without a separator, so the storage path has to end with a slash.
    info["qrHtmlLocation"] = picojson::value(path + "web/homekit.html");
    info["qrLocation"] = picojson::value(path + "web/homekit.svg");
    info["setupCode"] = picojson::value(code);
    info["setupPayload"] = picojson::value(payload);
    // Uses the state read before the call below: 202 tells the caller that the server was not
    // active when asked and is only now being made ready, while 200 means it was already active.
    if (!active) {
        app->ReadyAccessoryServerForPairing();
        return {202, Serialize(info)};
    }
    return {200, Serialize(info)};
}

// Also the body of a successful unpair, so a change to these keys reaches both webservices.
std::string CWebserviceHandler::GetWSStatusResponse() {
    CHomeKitApp* app = CHomeKitApp::Instance();
    CHomeKitPlugin* plugin = CHomeKitPlugin::Instance();
    picojson::object status;
    IPluginAccessoryFactory* factory = plugin->GetAccessoryFactory();
    picojson::object bridge;
    // The "bridge" key is left out unless all three conditions hold. The factory pointer is tested
    // before it is used, so a plugin without a factory still gets a status.
    if (app->GetBridgeAccessory() && factory && factory->GetBridgeJson(bridge)) {
        // picojson keeps numbers as doubles, hence the cast; a whole value such as 3 is still
        // written without a fraction.
        bridge["numVisibleAccessories"] =
            picojson::value(static_cast<double>(factory->GetNumVisibleAccessories()));
        bridge["numAvailableAccessories"] =
            picojson::value(static_cast<double>(factory->GetNumAvailableAccessories()));
        status["bridge"] = picojson::value(bridge);
    }
    status["hkStatus"] = picojson::value(static_cast<double>(app->GetCurrentAppState()));
    status["isActive"] = picojson::value(app->IsAccessoryServerActive());
    status["isPaired"] = picojson::value(app->IsPaired());
    status["isWsCommActive"] = picojson::value(plugin->IsWsCommActive());
    status["pluginVersion"] = picojson::value(plugin->GetFullVersionString(false));
    std::string user;
    plugin->GetWebsocketUser(user);
    status["wsCommUser"] = picojson::value(user);
    return Serialize(status);
}

xWebserviceAnswer_t CWebserviceHandler::WSStatus(xWebserviceRequest_t&) {
    return {200, GetWSStatusResponse()};
}

xWebserviceAnswer_t CWebserviceHandler::WSUnpair(xWebserviceRequest_t& request) {
    // Runs before the reset, so it is reached even when ResetPairing then fails.
    zk::plugin::LogDestructiveWebservice(request);
    // 200 only for a reset that happened.
    std::string failure;
    if (!CHomeKitApp::Instance()->ResetPairing(&failure)) return {500, failure};
    // The status is built after the reset, so the caller sees the new pairing state in the same
    // answer.
    return {200, GetWSStatusResponse()};
}

xWebserviceAnswer_t CWebserviceHandler::WSAccessoriesList(xWebserviceRequest_t&) {
    CHomeKitPlugin* plugin = CHomeKitPlugin::Instance();
    // Checked before the factory is asked, so no list is given out in the middle of a user switch.
    if (plugin->IsSwitchingUser()) {
        std::string user;
        plugin->GetWebsocketUser(user);
        return {503, "Switching to " + user};
    }
    picojson::array list;
    // Without a factory the list stays empty and the answer is 200 with "[]", not an error.
    if (IPluginAccessoryFactory* factory = plugin->GetAccessoryFactory()) factory->GetJSONAccessoryList(list);
    return {200, picojson::value(list).serialize()};
}

xWebserviceAnswer_t CWebserviceHandler::WSAccessoriesUpdate(xWebserviceRequest_t& request) {
    // The shortest JSON array, "[]", has two characters, so a shorter body is refused without
    // parsing.
    if (request.post.size() < 2) return {400, "No post data provided, cannot update accessories!"};
    picojson::value items;
    // Parsing alone is not enough: {"a":1} is valid JSON but no array, and the get call further
    // down requires one.
    if (!zk::utils::ParseJson(request.post, items) || !items.is<picojson::array>()) {
        CLog::Instance()->e(kTag, "Failed to parse the accessoriesUpdate requests post data!");
        return {400, "Malformed post data, requires a JSON array!"};
    }
    bool changed = false;
    std::string message;
    IPluginAccessoryFactory* factory = CHomeKitPlugin::Instance()->GetAccessoryFactory();
    // Without a factory this is skipped and changed stays false, so the request ends in the 304
    // below.
    if (factory && !factory->HandleVisibiltyJSON(items.get<picojson::array>(), changed, message)) {
        return {400, "Failed to update accessories based on post data! " + message};
    }
    if (changed) return {200, "Accessories updated"};
    return {304, "Accessories unmodified!"};
}

xWebserviceAnswer_t CWebserviceHandler::WSCrash(xWebserviceRequest_t& request) {
    zk::plugin::LogDestructiveWebservice(request);
    // The loop waits for the answer to leave before it faults.
    CHomeKitApp::Instance()->Crash();
    return {200, "Will go down.."};
}

xWebserviceAnswer_t CWebserviceHandler::WSCleanupSessions(xWebserviceRequest_t&) {
    // No result is looked at, so the 200 says that the clean-up was requested, not what it
    // achieved.
    CHomeKitApp::Instance()->CleanupSessions();
    return {200, "Cleaning up now"};
}

}  // namespace zk::homekit
