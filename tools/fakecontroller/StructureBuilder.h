#pragma once
// Builds structure texts ("data/ZekAPP3.json") for tests and benchmarks:
// rooms, categories, controls of any type text with every key settable or
// left out, a message center and global states, plus the list of states.
#include <picojson.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace zk::tools {

class CStructureBuilder {
public:
    class Control {
    public:
        Control& Set(const std::string& key, picojson::value value);
        Control& Omit(const std::string& key);
        Control& AddState(const std::string& name, const std::string& uuid, bool isText = false);
        // Between two builds: the state leaves the control (a new uuid for a
        // name is AddState with the same name).
        Control& RemoveState(const std::string& name);
        Control& AddLink(const std::string& uuid);
        Control& SetDetails(const std::string& json);  // parsed; invalid JSON leaves details as they are
        const std::string& Uuid() const { return uuid; }

    private:
        friend class CStructureBuilder;
        std::string uuid;
        picojson::object members;
        picojson::object states;
        picojson::array links;
        std::set<std::string> omitted;
        std::vector<std::pair<std::string, bool>> stateKinds;
    };

    struct xStateInfo {
        std::string uuid;
        bool isText;
    };

    // A deterministic controller uuid: "%08x-%04x-%04x-%016x" of the numbers.
    static std::string Uuid(uint32_t group, uint32_t index);

    CStructureBuilder& SetLastModified(const std::string& stamp);
    CStructureBuilder& SetQbInfo(const std::string& serial, const std::string& name,
                                 const std::string& project, int tempUnit, const std::string& currency);
    // Leaves a top-level key ("rooms", "qbInfo", ...) out of the text.
    CStructureBuilder& OmitTopLevel(const std::string& key);
    CStructureBuilder& AddRoom(const std::string& uuid, const std::string& name, int type = 0);
    CStructureBuilder& AddCategory(const std::string& uuid, const std::string& name);
    // Every key is present with a plain default; change or omit with Set/Omit.
    Control& AddControl(const std::string& uuid, const std::string& name, const std::string& type,
                        const std::string& room, const std::string& cat);
    Control& AddMessageCenter(const std::string& uuid, const std::string& name,
                              const std::string& changedState);
    CStructureBuilder& AddGlobalState(const std::string& name, const std::string& uuid, bool isText = false);

    std::string Build() const;
    std::vector<xStateInfo> States() const;
    // uuid -> 0 for numeric states and "" for text states.
    std::string ValuesJson() const;

private:
    std::string lastModified = "2026-01-01 00:00:00";
    picojson::object qbInfo;
    std::set<std::string> omittedTop;
    picojson::object rooms, cats, globals;
    std::deque<Control> controls, messageCenter;
    std::vector<xStateInfo> globalKinds;
};

}  // namespace zk::tools
