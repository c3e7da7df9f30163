// Host commands, the init data and its getters.
#include <cmath>

#include "plugin/Communicator.h"
#include "plugin/HostJsonWriter.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

// Takes JSON messages from the host, dispatches them by their cmd text and keeps what the init
// message delivers. HandleReceive parses a message and picks a handler; the handlers check the
// members they need and pass the values to the plugin. HandleReceiveInit stores serial, names, API
// access and texts under initMutex, and the getters further down read them under the same lock. It
// ends by sending the stored inputs again, which are guarded by inputMutex instead. Ids arrive as
// "a.b.c" and reach the plugin as "b.c"; an id without a dot stays as it is.
std::string CCommunicator::RemoveFirstID(std::string id) {
    size_t dot = id.find('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

void CCommunicator::HandleReceive(std::string payload) {
    picojson::value root;
    // Only the size is logged: a cut-off init or token message must not put
    // its secrets into the host's log.
    if (!zk::utils::ParseJson(payload, root) || root.is<picojson::null>()) {
        Log(("Not Valid JSON " + std::to_string(payload.size())).c_str());
        return;
    }
    std::string cmd;
    if (!root.is<picojson::object>() || !GetString(MemberOf(root, "cmd"), cmd)) {
        Log("Not Valid JSON cmd");
        return;
    }
    picojson::value msg = MemberOf(root, "msg");

    // Returns early because HandleReceiveInit queues its own "init" reply; falling through would
    // add an "ack" to it.
    if (cmd == "init") {
        HandleReceiveInit(msg);
        return;
    }
    std::map<std::string, picojson::value> none;
    if (cmd == "keepalive") {
        QueueReply("keepalive", none);
        return;
    }
    if (cmd == "discover") {
        plugin->BeginDiscovery();
    } else if (cmd == "setAO") {
        HandleSetAnalogOut(msg);
    } else if (cmd == "setDO") {
        HandleSetDigitalOut(msg);
    } else if (cmd == "subscribe") {
        HandleSubscribe(msg);
    } else if (cmd == "exit") {
        Log("Received exit command - closing");
        // Setting stop does not leave the method, so the ack below is still queued.
        stop = true;
    } else if (cmd == "spsRestart") {
        // Stays false until the next init message sets it again.
        quenboxReady = false;
        plugin->QuenboxSpsIsRestarting();
    } else if (cmd == "executeSystemStatusAction") {
        HandleSystemStatusAction(msg);
    } else if (cmd == "webservice") {
        HandleWebservice(msg);
    } else {
        Log(("Forward JSON cmd to plugin " + cmd).c_str());
        plugin->HandleCommand(cmd, msg);
    }
    // The handlers return nothing, so the ack means the command was received, not that it worked:
    // a setAO without a value is logged and still acknowledged.
    QueueReply("ack", none);
}

void CCommunicator::HandleSetAnalogOut(picojson::value& msg) {
    std::string id;
    double value = 0;
    // Both members are read before the plugin is called, so half a command never changes an
    // output.
    if (!GetString(MemberOf(msg, "id"), id) || !GetDouble(MemberOf(msg, "value"), value)) {
        Log("Invalid analog out command!");
        return;
    }
    plugin->SetAnalogOut(RemoveFirstID(id), value);
}

void CCommunicator::HandleSetDigitalOut(picojson::value& msg) {
    std::string id;
    bool value = false;
    if (!GetString(MemberOf(msg, "id"), id) || !GetBool(MemberOf(msg, "value"), value)) {
        Log("Invalid digital out command!");
        return;
    }
    plugin->SetDigitalOut(RemoveFirstID(id), value);
}

void CCommunicator::HandleSubscribe(picojson::value& msg) {
    picojson::array ids;
    if (!GetArray(MemberOf(msg, "ids"), ids)) {
        Log("Invalid subscribe received!");
        return;
    }
    std::vector<std::string> list;
    for (const auto& v : ids) {
        std::string id;
        // An entry that is not a string is skipped and the others still count: ["a.x", 5, "a.y"]
        // subscribes to x and y.
        if (GetString(v, id)) list.push_back(RemoveFirstID(id));
    }
    plugin->SubscribeToInputs(std::move(list));
}

void CCommunicator::HandleSystemStatusAction(picojson::value& msg) {
    uint32_t id = 0;
    if (!GetUnsignedInteger(MemberOf(msg, "id"), id)) {
        Log("Invalid SystemStatusAction received!");
        return;
    }
    // ShowSystemMessage adds kActionIdOffset to the ids of custom actions it sends; subtracting it
    // here gives the plugin its own id back.
    plugin->ExecuteSystemStatusAction(id - kActionIdOffset);
}

void CCommunicator::HandleReceiveInit(picojson::value& msg) {
    quenboxReady = true;
    picojson::array versions;
    double qb = 0;
    // Without a readable qb in the first versions entry, the method stops here: no init reply is
    // queued and the stored init data stays as it was, but quenboxReady is already true.
    if (!GetArray(MemberOf(msg, "versions"), versions) || versions.empty() ||
        !GetDouble(MemberOf(versions[0], "qb"), qb)) {
        Log("No Version in INIT-Package!");
        quenboxVersion = 0;
        return;
    }
    uint32_t version = 0;
    GetUnsignedInteger(picojson::value(qb), version);
    quenboxVersion = version;

    picojson::object stringsObj;
    bool haveStrings = GetObject(MemberOf(msg, "strings"), stringsObj);
    {
        std::lock_guard<std::mutex> lock(initMutex);
        picojson::value api = MemberOf(msg, "api");
        if (api.is<picojson::object>()) {
            // Edits a copy, so the comparison below can tell whether anything changed; an init
            // that repeats the same access data adds no snapshot.
            xApiAccess_t next = *apiAccess;
            GetString(MemberOf(api, "user"), next.user);
            GetString(MemberOf(api, "token"), next.token);
            GetUnsignedInteger(MemberOf(api, "httpPort"), next.httpPort);
            GetUnsignedInteger(MemberOf(api, "httpsPort"), next.httpsPort);
            // A published snapshot never changes; callers may hold it.
            if (next.user != apiAccess->user || next.token != apiAccess->token ||
                next.httpPort != apiAccess->httpPort || next.httpsPort != apiAccess->httpsPort) {
                apiSnapshots.push_back(std::move(next));
                // Callers hold references into apiSnapshots, so older entries must keep their
                // address when a new one is appended.
                apiAccess = &apiSnapshots.back();
            }
        }
        std::string s;
        // Keeps one lasting string per distinct serial, and a repeated serial finds its existing
        // entry. GetQuenboxSerial hands out a pointer into it, so entries must not be erased.
        if (GetString(MemberOf(msg, "serial"), s)) serial = &*serials.insert(s).first;
        GetString(MemberOf(msg, "name"), name);
        GetString(MemberOf(msg, "lang"), lang);
        GetString(MemberOf(msg, "uuid"), pluginId);
        GetInteger(MemberOf(msg, "timezoneOffset"), timezoneOffset);
    }
    // Runs after the locked block because LoadStrings locks initMutex itself, and a std::mutex
    // cannot be locked twice by one thread.
    if (haveStrings) LoadStrings(std::move(stringsObj));

    // initMutex is free at this point, so the plugin may call the getters from its handler and
    // sees the new values.
    plugin->HandleReceiveInit(MemberOf(msg, "data").serialize());

    picojson::object reply = CreateJSONVersionInit().get<picojson::object>();
    QueueReply("init", reply);
    SendCurrentInputStates();
}

void CCommunicator::LoadStrings(std::map<std::string, picojson::value> in) {
    std::lock_guard<std::mutex> lock(initMutex);
    // The new table replaces the old one whole: a text absent from this init is gone, and values
    // that are not strings are left out.
    strings.clear();
    for (auto& [key, v] : in) {
        std::string text;
        if (GetString(v, text)) strings[key] = std::move(text);
    }
}

picojson::value CCommunicator::CreateJSONVersionInit() {
    picojson::object own;
    own["ZkPlugin"] = picojson::value(kVersion);
    picojson::object ours;
    ours["plugin"] = picojson::value(plugin->GetVersionString());
    picojson::array list{picojson::value(own), picojson::value(ours)};
    picojson::object root;
    root["versions"] = picojson::value(list);
    return picojson::value(root);
}

void CCommunicator::SendCurrentInputStates() {
    std::map<std::string, xInputValue_t> snapshot;
    bool online;
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        // Copied so that the lock ends before the loop: the setters called there lock inputMutex
        // themselves.
        snapshot = inputs;
        online = onlineState;
    }
    for (auto& [id, entry] : snapshot) {
        // The codes are those the setters store: 1 digital, 3 analog, 4 text. The held alternative
        // is checked too, because std::get throws on a mismatch. The calls are forced, since a
        // value equal to the stored one would otherwise be dropped.
        if (entry.type == 3 && std::holds_alternative<double>(entry.value)) {
            SetAnalogIn(id, std::get<double>(entry.value), true);
        } else if (entry.type == 1 && std::holds_alternative<bool>(entry.value)) {
            SetDigitalIn(id, std::get<bool>(entry.value), true);
        } else if (entry.type == 4 && std::holds_alternative<std::string>(entry.value)) {
            SetTextIn(id, std::get<std::string>(entry.value), true);
        }
    }
    SetOnlineState(online, true);
}

const char* CCommunicator::GetQuenboxSerial() {
    std::lock_guard<std::mutex> lock(initMutex);
    // The pointer outlives the lock because it points at the string kept in serials, not at a
    // local copy.
    return serial->c_str();
}

const xApiAccess_t& CCommunicator::GetApiAccessData() {
    std::lock_guard<std::mutex> lock(initMutex);
    // The reference stays usable after the lock ends, because changed access data becomes a new
    // snapshot. A caller that wants newer data has to call again.
    return *apiAccess;
}

std::string CCommunicator::GetLanguageCode() {
    std::lock_guard<std::mutex> lock(initMutex);
    return lang;
}

std::string CCommunicator::GetPluginId() {
    std::lock_guard<std::mutex> lock(initMutex);
    return pluginId;
}

unsigned int CCommunicator::GetQuenboxVersion() { return quenboxVersion; }

int CCommunicator::GetTimezoneOffset() {
    std::lock_guard<std::mutex> lock(initMutex);
    return timezoneOffset;
}

// Numeric ids share the table of text keys: 12 looks up "12".
std::string CCommunicator::LoadString(unsigned int id) { return LoadString(std::to_string(id)); }

std::string CCommunicator::LoadString(std::string key) {
    std::lock_guard<std::mutex> lock(initMutex);
    auto it = strings.find(key);
    // An unknown key gives an empty string, which a caller cannot tell from a stored text that is
    // empty.
    return it == strings.end() ? std::string() : it->second;
}

bool CCommunicator::IsQuenboxReady() { return quenboxReady; }

}  // namespace zk::plugin
