// CHomeKitPlugin: the host's init data and commands (host link thread).
#include <cstdio>
#include <cstring>
#include <vector>

#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitApp.h"
#include "homekit/HomeKitPlugin.h"
#include "homekit/MFiTokenHandler.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

namespace {
// Takes what the host link hands in and turns it into stored credentials, HomeKit setup data and
// control of the running pass. Init data goes first to the storage id, then to the configuration
// and the credentials, then through the JSON parser to the token handler and the application. What
// changed decides whether a running session is updated, the application's loop is stopped or the
// plugin stops. Raising the auth-info flag comes last, because the main thread waits for it in
// WsCommLoop and then copies the credentials. The remaining calls handle token replies, host
// restarts, the reset output and discovery.
const char kTag[] = "HkPlgn";
const std::string kDashes(68, '-');
constexpr size_t kUuidBytes = 16;

void Error(const std::string& text) { CLog::Instance()->e(kTag, text); }

// 16 pairs in the groups 4-2-2-2-6, either case; the text's first pair is the
// last byte.
bool ParseTokenUuid(const std::string& text, uint8_t bytes[kUuidBytes]) {
    uint8_t b[kUuidBytes] = {};
    // The count must be exactly 16: sscanf stops at the first mismatch and returns fewer, or EOF
    // for an empty text. It fills a local array, so a partial result never reaches the caller.
    int n = std::sscanf(text.c_str(),
                        "%02hhX%02hhX%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX%02hhX%"
                        "02hhX%02hhX%02hhX",
                        &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11],
                        &b[12], &b[13], &b[14], &b[15]);
    if (n != static_cast<int>(kUuidBytes)) {
        std::memset(bytes, 0, kUuidBytes);
        return false;
    }
    // Reverses the order: 00112233-4455-6677-8899-AABBCCDDEEFF gives bytes[0] = 0xFF and bytes[15]
    // = 0x00.
    for (size_t i = 0; i < kUuidBytes; i++) bytes[i] = b[kUuidBytes - 1 - i];
    return true;
}
}  // namespace

void CHomeKitPlugin::HandleReceiveInit(std::string data) {
    CLog::Instance()->w(kTag, "IPlugin - HandleReceiveInit", "");
    zk::plugin::ICommunicator* link = communicator.load();
    zk::plugin::xApiAccess_t api;
    std::string serial;
    std::string id;
    if (link) {
        api = link->GetApiAccessData();
        const char* s = link->GetQuenboxSerial();
        // A std::string must not be built from a null pointer, so a null serial becomes an empty
        // text.
        serial = s ? s : "";
        id = link->GetPluginId();
    }
    // The id names the storage folder: an unusable one keeps the previous
    // folder (the file layer writes the error line). Set before anything is
    // saved, so that the save lands in the folder of this id.
    const std::string previousId = zk::utils::FSHandler::GetPluginId();
    if (zk::utils::FSHandler::SetPluginId(id)) {
        {
            std::lock_guard<std::mutex> lock(credMutex);
            credentials.pluginId = id;
        }
        // MainLoop clears leftovers in the folder that was current when it started; a different id
        // brings another folder.
        if (id != previousId) zk::utils::FSHandler::RemoveLeftoverTemporaries();
    }
    if (link) CConfigHandler::Set("qbFirmwareVersion", std::to_string(link->GetQuenboxVersion()), true);

    bool userChanged, portChanged, changed;
    {
        // The comparison has to come before the new values are stored below, or no difference
        // would be left to see.
        std::lock_guard<std::mutex> lock(credMutex);
        portChanged = credentials.port != api.httpPort;
        userChanged = credentials.user != api.user;
        changed =
            portChanged || userChanged || credentials.token != api.token || credentials.serial != serial;
    }
    if (changed) {
        CConfigHandler::Set("user", api.user, false);
        CConfigHandler::Set("httpPort", std::to_string(api.httpPort), false);
        CConfigHandler::Set("serial", serial, true);
    }
    xCredentials_t before;
    {
        std::lock_guard<std::mutex> lock(credMutex);
        credentials.token = api.token;
        credentials.user = api.user;
        credentials.port = api.httpPort;
        credentials.serial = serial;
        // Taken after the access data is stored but before the parser runs, so the later
        // comparison shows changes in the three HomeKit texts alone.
        before = credentials;
    }
    const bool parsed = ParseHomeKitInitData(data);
    {
        std::lock_guard<std::mutex> lock(credMutex);
        if (credentials.hkToken != before.hkToken || credentials.hkUuid != before.hkUuid ||
            credentials.hkSetupId != before.hkSetupId) {
            changed = true;
        }
    }
    if (!parsed) {
        Error("HandleReceiveInit - failed to parse/process/store HomeKitData, exit!");
        StopPlugin();
    } else if (changed) {
        if (sessionStarted.load()) {
            if (userChanged) switchingUser.store(true);
            // UpdateAuthInfo carries only user and token, while the port is fixed when the session
            // is constructed. A new token can thus go to the live session, but a new port cannot.
            if (!portChanged) {
                // The use keeps CleanupCommLoop from deleting the session during the call. Between
                // passes it is empty, and the next pass reads the credentials stored above.
                SessionUse use(this);
                if (use) use->UpdateAuthInfo(api.user, api.token);
            } else {
                Error(
                    "HandleReceiveInit - crucial information has changed, ws already started - fully restart "
                    "plugin!");
                StopPlugin();
            }
        } else if (CHomeKitApp::Instance()->IsLoopActive()) {
            CHomeKitApp::Instance()->Stop();
        }
    }
    // Also raised after a failed parse, which ends the main thread's wait; WsCommLoop tests the
    // running flag before this one.
    SetAuthInfo(true);
}

// Returns true only when the UUID parses and all three values are accepted. Unreadable JSON leaves
// the stored HomeKit texts alone; a missing "apple" object replaces them with empty ones and then
// fails at the UUID.
bool CHomeKitPlugin::ParseHomeKitInitData(const std::string& data) {
    picojson::value root;
    if (!zk::utils::ParseJson(data, root) || !root.is<picojson::object>()) {
        Error(kDashes);
        Error("Failed to parse init message containing crucial homekit infos!");
        Error(kDashes);
        return false;
    }
    std::string setupId, token, uuid;
    picojson::value apple = root.get("apple");
    if (apple.is<picojson::object>()) {
        // Texts only: an object's serialisation is no setup ID or token.
        zk::plugin::GetText(apple.get("setupID"), setupId);
        zk::plugin::GetText(apple.get("token"), token);
        zk::plugin::GetText(apple.get("uuid"), uuid);
    }
    {
        std::lock_guard<std::mutex> lock(credMutex);
        credentials.hkSetupId = setupId;
        credentials.hkToken = token;
        credentials.hkUuid = uuid;
    }
    uint8_t bytes[kUuidBytes];
    if (!ParseTokenUuid(uuid, bytes)) {
        Error(kDashes);
        Error("Failed to Parse MFi Token UUID bytes from string!");
        Error(kDashes);
        return false;
    }
    CHomeKitApp* app = CHomeKitApp::Instance();
    // Each call is made before the results are combined, so one rejected value neither keeps the
    // others from being handed over nor hides their error lines.
    const bool tokenOk = CMFiTokenHandler::Instance()->TokenReceivedFromQuenbox(token);
    const bool uuidOk = app->StoreMFiTokenUuid(bytes, kUuidBytes);
    const bool setupIdOk = app->StoreSetupId(setupId.data(), setupId.size());
    const std::string prefix = "HomeKit Infos retrieved from Quenbox not correct - ";
    // The token itself never reaches the log.
    if (!tokenOk) Error(prefix + "Token: ");
    if (!uuidOk) Error(prefix + "Token UUID: " + uuid);
    if (!setupIdOk) Error(prefix + "Setup ID: " + setupId);
    return tokenOk && uuidOk && setupIdOk;
}

void CHomeKitPlugin::HandleCommand(std::string cmd, picojson::value& msg) {
    if (cmd != "setNewAppleToken") return;
    int32_t code = 0;
    std::string token;
    // The object test must come first, since picojson's get by key requires an object.
    if (!msg.is<picojson::object>() || !zk::plugin::GetInteger(msg.get("code"), code) ||
        !zk::plugin::GetText(msg.get("token"), token)) {
        Error("Received handleToken confirmation, but either code or base64 encoded token missing!");
        return;
    }
    // Turns an escaped slash into a plain one, ab\/cd into ab/cd: base64 uses the slash but has no
    // backslash.
    zk::plugin::StrReplace(token, "\\/", "/");
    CMFiTokenHandler::Instance()->HandleSetTokenResponse(code, token);
}

void CHomeKitPlugin::QuenboxSpsIsRestarting() {
    CLog::Instance()->w(kTag, "QuenboxIsRestarting", "");
    CHomeKitApp* app = CHomeKitApp::Instance();
    if (!app->IsPaired()) {
        CLog::Instance()->w(kTag, "   not paired, stop HK!", "");
        app->Stop();
        // With the flag lowered, the next pass waits in WsCommLoop until HandleReceiveInit raises
        // it again.
        SetAuthInfo(false);
    } else {
        CLog::Instance()->w(kTag, "   paired, nothing to do.", "");
    }
}

void CHomeKitPlugin::SetDigitalOut(std::string id, bool value) {
    // Only switching on the plugin's own output resets; switching it off, or another id, does
    // nothing.
    if (id == ownChild.id && value) FactoryReset();
}

void CHomeKitPlugin::SetAnalogOut(std::string, double) {}

void CHomeKitPlugin::SetTextOut(std::string, std::string) {}

void CHomeKitPlugin::FactoryReset() {
    Error("FactoryReset");
    CConfigHandler::Clear();
    CHomeKitApp::Instance()->FactoryReset();
    StopPlugin();
}

void CHomeKitPlugin::BeginDiscovery() {
    // The link gets a copy, so whatever it does with the list leaves the member unchanged.
    std::vector<zk::plugin::xChild_t> list = children;
    if (zk::plugin::ICommunicator* link = communicator.load()) link->OnDiscoveryFinished(list);
}

}  // namespace zk::homekit
