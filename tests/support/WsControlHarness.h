#pragma once
// The control harness: what control-class and accessory tests use to drive
// the real controller model without sockets.
//
//  - WsControlTest (a WsModelTest): a session constructed with (user, token,
//    port) and never started; its transport exists, so commands queue.
//  - Structure texts: zk::tools::CStructureBuilder. Every control gets every
//    key; Control::Omit leaves one out (carry-over cases), Control::SetDetails
//    or Set("details", v) puts any JSON there, and between two loads a test
//    may RemoveState a state or AddState it again under a new uuid. Uuids come
//    from U(group, index) in the controller's 8-4-4-16 form.
//  - Values: PushValue / PushText send a value or text table through the
//    transport's receive queue and HandleReceive (the real path);
//    SetValue / SetText are the shortcut through the state itself.
//  - PushVersion: the "dev/cfg/api" answer, which sets the controller version
//    (and session state 6, which is harmless here).
//  - Commands(): the queued command texts in order, without the
//    "jdev/sps/enablebinstatusupdate" that every load queues;
//    Cmd(uuid, text) is the full text a control command puts there.
//  - LoadReportsUpdate: a reload and whether one control reported a change.
//  - CLogCapture: records the client's warning and error lines as
//    (tag, text) while it lives, then restores the previous logger.
//  - CCerrCapture: takes what is written to std::cerr while it lives.
//  - CRecordingStateListener and friends come from WsModelHarness.h.
// Link the CMake target hk_control_harness.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/WsFakeControllerGlue.h"
#include "support/WsModelHarness.h"
#include "wscommunicator/WsLog.h"

namespace hk::test {

// Installs a capturing logger for the controller client's log.
class CLogCapture {
public:
    CLogCapture() : previous(zk::wscommunicator::CLog::Instance()->GetRemoteLogger()) {
        zk::wscommunicator::CLog::Instance()->SetRemoteLogger(&logger);
    }
    ~CLogCapture() { zk::wscommunicator::CLog::Instance()->SetRemoteLogger(previous); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    struct xEntry {
        std::string tag, text;
        bool operator==(const xEntry& o) const { return tag == o.tag && text == o.text; }
    };
    // Warning and error lines, in order.
    std::vector<xEntry> Lines() {
        std::vector<xEntry> out;
        for (auto& l : logger.Lines()) out.push_back({l.tag, l.text});
        return out;
    }
    std::vector<xEntry> Errors() {
        std::vector<xEntry> out;
        for (auto& l : logger.Lines())
            if (l.error) out.push_back({l.tag, l.text});
        return out;
    }
    void Clear() { logger.Clear(); }

private:
    zk::wscommunicator::IRemoteLogger* previous;
    CCapturingLogger logger;
};

inline std::ostream& operator<<(std::ostream& os, const CLogCapture::xEntry& e) {
    return os << "(" << e.tag << ", " << e.text << ")";
}

// Swaps std::cerr's buffer for a string buffer and restores it.
class CCerrCapture {
public:
    CCerrCapture() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CCerrCapture() { std::cerr.rdbuf(previous); }
    CCerrCapture(const CCerrCapture&) = delete;
    CCerrCapture& operator=(const CCerrCapture&) = delete;
    std::string Text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* previous;
};

class WsControlTest : public WsModelTest {
protected:
    // A one-room, one-category structure; add controls to it.
    static zk::tools::CStructureBuilder NewStructure() {
        zk::tools::CStructureBuilder b;
        b.SetQbInfo("504F94000000", "Box", "Project", 0, "EUR");
        b.AddRoom(U(1, 1), "Room", 0);
        b.AddCategory(U(2, 1), "Cat");
        return b;
    }
    static zk::tools::CStructureBuilder::Control& AddControl(zk::tools::CStructureBuilder& b,
                                                             const std::string& uuid, const std::string& name,
                                                             const std::string& type) {
        return b.AddControl(uuid, name, type, U(1, 1), U(2, 1));
    }

    template <typename T>
    T* Get(const std::string& uuid) {
        return dynamic_cast<T*>(session->GetControl(uuid));
    }

    // Loads `structure` and tells whether the control `uuid`, already in the
    // model and kept by this load, reported itself updated (OnControlUpdated).
    // A control not yet in the model is only loaded (false).
    bool LoadReportsUpdate(const std::string& structure, const std::string& uuid) {
        CEventLog events;
        CRecordingControlListener listener(events);
        ws::CControl* control = session->GetControl(uuid);
        if (control) control->AddListener(&listener);
        Load(structure);
        if (!control) return false;
        control->RemoveListener(&listener);
        size_t updates = 0;
        for (auto& e : events.Events()) updates += e.rfind("control updated ", 0) == 0;
        return updates > 0;
    }

    void PushVersion(const std::string& version) {
        PushMessage(
            0, R"({"ZQ":{"control":"dev/cfg/api","value":"{'version':')" + version + R"('}","Code":"200"}})");
    }
    void SetValue(const std::string& uuid, double v) { session->GetState(uuid)->SetNumericValue(v); }
    void SetText(const std::string& uuid, const std::string& t) { session->GetState(uuid)->SetTextValue(t); }

    // The queued command texts since the last call, without the status
    // enabling that every load queues.
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (auto& m : Sent())
            if (m != "jdev/sps/enablebinstatusupdate") out.push_back(m);
        return out;
    }
    static std::string Cmd(const std::string& uuid, const std::string& text) {
        return "jdev/sps/io/" + uuid + "/" + text;
    }
};

}  // namespace hk::test
