/*
 * Collects rooms, categories, controls and global states through chained calls and serializes them
 * into one JSON structure text. Each state is held twice: by name for that JSON, and as an id with
 * a text flag from which States() and ValuesJson() derive the matching values. Omissions are only
 * recorded and take effect in Build(), which leaves the builder unchanged, so it can be called
 * again after further edits.
 */
#include "StructureBuilder.h"

#include <cstdio>
#include <iterator>

namespace zk::tools {

using picojson::value;

// A later Set cancels an earlier Omit of the same key. Build() writes "states" itself, and "links"
// for controls, so values set here under those keys are overwritten.
CStructureBuilder::Control& CStructureBuilder::Control::Set(const std::string& key, value v) {
    members[key] = std::move(v);
    omitted.erase(key);
    return *this;
}

// Only marks the key. The erase comes last in Build(), so it also reaches "links" and "states",
// which aren't in members until then. States() still reports the ids of a control whose "states"
// is omitted.
CStructureBuilder::Control& CStructureBuilder::Control::Omit(const std::string& key) {
    omitted.insert(key);
    return *this;
}

CStructureBuilder::Control& CStructureBuilder::Control::AddState(const std::string& name,
                                                                 const std::string& id, bool isText) {
    states[name] = value(id);
    stateKinds.emplace_back(id, isText);
    return *this;
}

// An unknown name changes nothing. Kinds are matched by id, so another name on this control that
// shares the id loses its entry in States() too.
CStructureBuilder::Control& CStructureBuilder::Control::RemoveState(const std::string& name) {
    auto it = states.find(name);
    if (it == states.end()) return *this;
    // Copied because erasing the entry destroys the string that the loop below compares against.
    std::string id = it->second.get<std::string>();
    states.erase(it);
    for (auto k = stateKinds.begin(); k != stateKinds.end();)
        k = k->first == id ? stateKinds.erase(k) : std::next(k);
    return *this;
}

CStructureBuilder::Control& CStructureBuilder::Control::AddLink(const std::string& id) {
    links.emplace_back(id);
    return *this;
}

// picojson::parse returns an error text, empty on success. Text that fails to parse leaves the
// previous details in place.
CStructureBuilder::Control& CStructureBuilder::Control::SetDetails(const std::string& json) {
    value v;
    try {
        if (picojson::parse(v, json).empty()) members["details"] = v;
    } catch (const std::exception&) {}
    return *this;
}

// The same pair gives the same id on every run. Group 1, index 2 gives
// 00000001-0000-0002-0000000100000003: the index is split over the two middle fields, and the tail
// is group * 0x100000001 + index.
std::string CStructureBuilder::Uuid(uint32_t group, uint32_t index) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%016llx", group, (index >> 16) & 0xFFFF, index & 0xFFFF,
                  static_cast<unsigned long long>(group) * 0x100000001ull + index);
    return buf;
}

CStructureBuilder& CStructureBuilder::SetLastModified(const std::string& stamp) {
    lastModified = stamp;
    return *this;
}

CStructureBuilder& CStructureBuilder::SetQbInfo(const std::string& serial, const std::string& name,
                                                const std::string& project, int tempUnit,
                                                const std::string& currency) {
    qbInfo["serialNr"] = value(serial);
    qbInfo["qbName"] = value(name);
    qbInfo["projectName"] = value(project);
    qbInfo["tempUnit"] = value(double(tempUnit));
    qbInfo["currency"] = value(currency);
    return *this;
}

CStructureBuilder& CStructureBuilder::OmitTopLevel(const std::string& key) {
    omittedTop.insert(key);
    return *this;
}

// Rooms are keyed by id, so adding an id again replaces the earlier room.
CStructureBuilder& CStructureBuilder::AddRoom(const std::string& id, const std::string& name, int type) {
    picojson::object r;
    r["uuid"] = value(id);
    r["name"] = value(name);
    r["isFavorite"] = value(false);
    r["type"] = value(double(type));
    rooms[id] = value(r);
    return *this;
}

CStructureBuilder& CStructureBuilder::AddCategory(const std::string& id, const std::string& name) {
    picojson::object c;
    c["uuid"] = value(id);
    c["name"] = value(name);
    c["isFavorite"] = value(false);
    cats[id] = value(c);
    return *this;
}

CStructureBuilder::Control& CStructureBuilder::AddControl(const std::string& id, const std::string& name,
                                                          const std::string& type, const std::string& room,
                                                          const std::string& cat) {
    Control& c = controls.emplace_back();
    // Build() keys the control by this copy, so changing or omitting "uuidAction" leaves its place
    // in "controls" as it was.
    c.uuid = id;
    c.members["uuidAction"] = value(id);
    c.members["name"] = value(name);
    c.members["type"] = value(type);
    c.members["room"] = value(room);
    c.members["cat"] = value(cat);
    c.members["isFavorite"] = value(false);
    c.members["isSecured"] = value(false);
    c.members["restrictions"] = value(0.0);
    c.members["details"] = value(picojson::object());
    return c;
}

CStructureBuilder::Control& CStructureBuilder::AddMessageCenter(const std::string& id,
                                                                const std::string& name,
                                                                const std::string& changedState) {
    Control& c = messageCenter.emplace_back();
    c.uuid = id;
    c.members["uuidAction"] = value(id);
    c.members["name"] = value(name);
    // Going through AddState also lists the id in States(), so ValuesJson() gives it a start
    // value.
    c.AddState("changed", changedState);
    return c;
}

CStructureBuilder& CStructureBuilder::AddGlobalState(const std::string& name, const std::string& id,
                                                     bool isText) {
    globals[name] = value(id);
    globalKinds.push_back({id, isText});
    return *this;
}

std::string CStructureBuilder::Build() const {
    picojson::object root;
    root["lastModified"] = value(lastModified);
    if (!qbInfo.empty()) root["qbInfo"] = value(qbInfo);
    root["rooms"] = value(rooms);
    root["cats"] = value(cats);
    auto object = [](const Control& c, bool withLinks) {
        picojson::object o = c.members;
        if (withLinks) o["links"] = value(c.links);
        o["states"] = value(c.states);
        // Must follow the "links" and "states" assignments, or omitting those keys would have no
        // effect.
        for (const auto& key : c.omitted) o.erase(key);
        return value(o);
    };
    picojson::object ctl, mc;
    for (const auto& c : controls) ctl[c.uuid] = object(c, true);
    for (const auto& c : messageCenter) mc[c.uuid] = object(c, false);
    root["controls"] = value(ctl);
    if (!messageCenter.empty()) root["messageCenter"] = value(mc);
    if (!globals.empty()) root["globalStates"] = value(globals);
    // Runs after every section is in place, so even the ones always written, such as "rooms", can
    // be left out.
    for (const auto& key : omittedTop) root.erase(key);
    return value(root).serialize();
}

std::vector<CStructureBuilder::xStateInfo> CStructureBuilder::States() const {
    std::vector<xStateInfo> out;
    for (const auto* list : {&controls, &messageCenter})
        for (const auto& c : *list)
            for (const auto& [id, isText] : c.stateKinds) out.push_back({id, isText});
    for (const auto& g : globalKinds) out.push_back(g);
    return out;
}

// The JSON type carries the kind: an empty string marks a text state, 0 a numeric one, the
// distinction CFakeController::SetValuesJson reads. An id listed twice yields one entry, with the
// kind of the last.
std::string CStructureBuilder::ValuesJson() const {
    picojson::object o;
    for (const auto& s : States()) o[s.uuid] = s.isText ? value(std::string()) : value(0.0);
    return value(o).serialize();
}

}  // namespace zk::tools
