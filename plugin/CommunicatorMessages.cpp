// Messages from the plugin to the host: children, inputs, online state,
// system messages and the rest.
#include <cmath>

#include "plugin/Communicator.h"
#include "plugin/HostJsonWriter.h"
#include "utils/Log.h"

namespace zk::plugin {

using Members = std::map<std::string, picojson::value>;

namespace {
// Turns plugin events into JSON members and queues them for the host under a command name.
// Discovery results, system messages and service records are built and queued directly. Input and
// online values pass a filter first: SetInput and SetOnlineState compare them with the stored
// state under inputMutex and queue only a change or a forced call. That stored state is also what
// SendCurrentInputStates repeats after an init message.
picojson::value Text(const std::string& s) { return picojson::value(s); }
picojson::value Num(double d) { return JsonNumber(d); }
picojson::value Flag(bool b) { return picojson::value(b); }
}  // namespace

const char* ChildTypeToString(eChildType type) {
    static const char* const kNames[] = {"do", "di", "ao", "ai", "ti", "to", "online", "pluginDevice"};
    // The names are indexed by the enum's number, so their order and the bound 8 must change
    // together with the enum: 0 gives "do", 7 gives "pluginDevice", and -1 or 8 gives an empty
    // string.
    int i = static_cast<int>(type);
    return (i >= 0 && i < 8) ? kNames[i] : "";
}

picojson::value CCommunicator::ToJsonObject(const xChild_t& child) {
    picojson::object o;
    // Nested children are converted by recursion, to any depth. A child without children gets no
    // "childs" member at all, rather than an empty array.
    if (!child.childs.empty()) {
        picojson::array list;
        for (const auto& c : child.childs) list.push_back(ToJsonObject(c));
        o["childs"] = picojson::value(std::move(list));
    }
    o["connectType"] = Num(child.connectType);
    o["defaultCat"] = Num(child.defaultCat);
    o["defaultRoom"] = Num(child.defaultRoom);
    o["desc"] = Text(child.desc);
    o["descLong"] = Text(child.descLong);
    o["devType"] = Text(child.devType);
    o["id"] = Text(child.id);
    o["learnErrorReason"] = Text(child.learnErrorReason);
    o["name"] = Text(child.name);
    o["needCategory"] = Flag(child.needCategory);
    o["needRoom"] = Flag(child.needRoom);
    o["rangeMax"] = Num(child.rangeMax);
    o["rangeMin"] = Num(child.rangeMin);
    o["stepSize"] = Num(child.stepSize);
    o["type"] = Text(ChildTypeToString(child.type));
    o["unit"] = Text(child.unit);
    return picojson::value(std::move(o));
}

void CCommunicator::OnDiscoveryFinished(std::vector<xChild_t>& children) {
    picojson::array list;
    for (const auto& c : children) list.push_back(ToJsonObject(c));
    // A discovery that found nothing still sends "childs", as an empty array, so the host learns
    // that it has ended.
    Members m{{"childs", picojson::value(std::move(list))}};
    QueueSocketMessage("discoverResult", m);
}

void CCommunicator::OnDiscoveryError(xErrorInfo_t& error) {
    Members m{{"errorCode", Text(error.errorCode)},
              {"errorDesc", Text(error.errorDesc)},
              {"errorId", Num(error.errorId)}};
    QueueSocketMessage("discoverError", m);
}

void CCommunicator::OnChildUnavailable(std::string id) {
    Members m{{"id", Text(id)}};
    QueueSocketMessage("childUnavailable", m);
}

// The children passed in are not sent; the message is a bare signal.
void CCommunicator::OnNewChildsAvailable(std::vector<xChild_t>&) { SendEmptyCommand("newChildAvailable"); }

// Stores the value and queues it unless the same kind and value are already stored. The comparison
// is exact, so going from 20.0 to 20.001 is sent. The value comes twice: once for the comparison
// and the store, once in its JSON form for the message.
void CCommunicator::SetInput(const std::string& cmd, const std::string& id, uint32_t kind, Value value,
                             picojson::value wire, bool force) {
    // Held until the message is queued, so messages enter the queue in the order in which the
    // values were stored. QueueSocketMessage must therefore not lock inputMutex.
    std::lock_guard<std::mutex> lock(inputMutex);
    auto it = inputs.find(id);
    // Another kind under the same id takes the entry over and is sent.
    if (!force && it != inputs.end() && it->second.type == kind && it->second.value == value) return;
    // The first value of an id has nothing to be compared with and goes out even without force,
    // also when it is false or 0.
    if (it == inputs.end()) it = inputs.emplace(id, xInputValue_t{id, kind, value}).first;
    it->second.type = kind;
    it->second.value = std::move(value);
    Members m{{"id", Text(id)}, {"value", std::move(wire)}};
    QueueSocketMessage(cmd, m);
}

void CCommunicator::SetDigitalIn(std::string id, bool value, bool force) {
    SetInput("setDI", id, 1, Value(value), Flag(value), force);
}

void CCommunicator::SetAnalogIn(std::string id, double value, bool force) {
    // JSON has no notation for NaN or infinity. The check comes before SetInput, so the last
    // finite value stays stored and is the one repeated after an init.
    if (!std::isfinite(value)) {
        zk::homekit::CLog::Instance()->e("Comm", "SetAnalogIn refused a value that is not finite for " + id);
        return;
    }
    SetInput("setAI", id, 3, Value(value), Num(value), force);
}

void CCommunicator::SetTextIn(std::string id, std::string value, bool force) {
    // Built before the call because value is moved from in the argument list, and the order in
    // which arguments are evaluated is not fixed.
    picojson::value wire = Text(value);
    SetInput("setTI", id, 4, Value(std::move(value)), std::move(wire), force);
}

void CCommunicator::SetOnlineState(bool online, bool force) {
    std::lock_guard<std::mutex> lock(inputMutex);
    // Unlike an input, the online state has no first-time case: an unforced call that matches the
    // stored state is dropped even if nothing was sent before. The forced call after an init makes
    // sure the host gets it.
    if (!force && online == onlineState) return;
    onlineState = online;
    Members m{{"state", Flag(online)}};
    QueueSocketMessage("onlineState", m);
}

void CCommunicator::ShowPredefinedSystemMessage(int id, int preset, std::string devGenId) {
    Members m{{"id", Num(id)}, {"preset", Num(preset)}};
    // An empty devGenId leaves the member out instead of sending an empty text; the other system
    // message methods do the same.
    if (!devGenId.empty()) m["devGenId"] = Text(devGenId);
    QueueSocketMessage("showSystemMessage", m);
}

void CCommunicator::ShowSystemMessage(int id, xSystemMessage_t message, std::string devGenId) {
    std::string affected;
    {
        // HandleReceiveInit writes name under initMutex, so it is copied under that lock, which
        // ends before the message is built.
        std::lock_guard<std::mutex> lock(initMutex);
        affected = name;
    }
    picojson::object d;
    picojson::array actions;
    auto addDefault = [&actions](const char* kind) {
        picojson::object a;
        a["default"] = Text(kind);
        actions.push_back(picojson::value(std::move(a)));
    };
    // The default buttons come first in the array, in this fixed order, and the custom actions
    // follow.
    if (message.defaultOkay) addDefault("okay");
    if (message.defaultPartner) addDefault("partner");
    if (message.defaultSoftConfirm) addDefault("softConfirm");
    for (const auto& action : message.actions) {
        picojson::object a;
        // The host sends this number back when the user picks the action, and
        // HandleSystemStatusAction subtracts the offset again. Adding as double avoids an integer
        // overflow for large ids.
        a["actionId"] = Num(static_cast<double>(action.id) + kActionIdOffset);
        a["link"] = Text(action.link);
        a["title"] = Text(action.title);
        a["userLevel"] = Num(action.userLevel);
        actions.push_back(picojson::value(std::move(a)));
    }
    if (!actions.empty()) d["actions"] = picojson::value(std::move(actions));
    d["affectedName"] = Text(affected);
    d["desc"] = Text(message.desc);
    d["descAppAdmin"] = Text(message.descAppAdmin);
    d["descConfigAdmin"] = Text(message.descConfigAdmin);
    d["helpLink"] = Text(message.helpLink);
    d["helpLinkAppAdmin"] = Text(message.helpLinkAppAdmin);
    d["helpLinkConfigAdmin"] = Text(message.helpLinkConfigAdmin);
    d["helpLinkHint"] = Flag(message.helpLinkHint);
    // The member is left out when hasNotifications is false, so the host can tell "not given" from
    // a value of 0.
    if (message.hasNotifications) d["notifications"] = Num(message.notifications);
    d["severity"] = Num(message.severity);
    d["timeToLive"] = Num(message.timeToLive);
    d["title"] = Text(message.title);
    d["userLevel"] = Num(message.userLevel);
    d["visibility"] = Num(message.visibility);

    Members m{{"command", Text("add")}, {"data", picojson::value(std::move(d))}, {"id", Num(id)}};
    if (!devGenId.empty()) m["devGenId"] = Text(devGenId);
    QueueSocketMessage("showSystemMessage", m);
}

// Retires a message shown earlier under the same id; the OAuth code uses it to take back its login
// request once a token is there.
void CCommunicator::SetSystemMessageToHistoric(int id, std::string devGenId) {
    Members m{{"id", Num(id)}};
    if (!devGenId.empty()) m["devGenId"] = Text(devGenId);
    QueueSocketMessage("setSystemMessageHistoric", m);
}

void CCommunicator::PublishMdnsService(std::string name, std::string type, unsigned int port,
                                       std::vector<std::string>& records) {
    Members m{{"name", Text(name)}, {"port", Num(port)}, {"type", Text(type)}};
    if (!records.empty()) {
        picojson::array list;
        for (const auto& r : records) list.push_back(Text(r));
        m["records"] = picojson::value(std::move(list));
    }
    QueueSocketMessage("publishService", m);
}

void CCommunicator::IdentifyQuenbox(bool start) {
    SendEmptyCommand(start ? "identifyStart" : "identifyStop");
}

// Passes a command of the plugin's own through unchanged; no state is stored, so it is not
// repeated after an init.
void CCommunicator::SendMessage(std::string cmd, std::map<std::string, picojson::value>& msg) {
    QueueSocketMessage(std::move(cmd), msg);
}

}  // namespace zk::plugin
