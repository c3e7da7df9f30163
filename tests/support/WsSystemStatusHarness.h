#pragma once
// System status answers for model tests: builds "getEntries" answers as the
// controller writes them and delivers them as the session receives them (a
// text message through the transport's receive queue and HandleReceive).
// Plus a control listener that keeps every list it is given.
// Header-only for the same reason as WsModelHarness.h.
#include <picojson.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/WsControlHarness.h"
#include "utils/PluginUtils.h"
#include "wscommunicator/SystemStatusControl.h"
#include "wscommunicator/SystemStatusEntry.h"

namespace hk::test {

enum class eEntriesValue { asString, asObject };

// The answer to ".../<statusUuid>/getEntries" with `valueText` as its
// "value": as a JSON string (escaped by the serialiser), or, parsed, as an
// object (text that does not parse gives null there).
inline std::string EntriesAnswerWithValue(const std::string& statusUuid, const std::string& valueText,
                                          eEntriesValue form) {
    picojson::object zq;
    zq["control"] = picojson::value("dev/sps/io/" + statusUuid + "/getEntries");
    zq["Code"] = picojson::value("200");
    if (form == eEntriesValue::asString) {
        zq["value"] = picojson::value(valueText);
    } else {
        picojson::value parsed;
        zk::utils::ParseJson(valueText, parsed);
        zq["value"] = parsed;
    }
    picojson::object root;
    root["ZQ"] = picojson::value(zq);
    return picojson::value(root).serialize();
}

// The same with "value" = {"entries": <entriesJson>}.
inline std::string EntriesAnswer(const std::string& statusUuid, const std::string& entriesJson,
                                 eEntriesValue form = eEntriesValue::asString) {
    return EntriesAnswerWithValue(statusUuid, "{\"entries\":" + entriesJson + "}", form);
}

// One entry object text: event id, the uuids it affects, active or historic.
inline std::string EntryJson(unsigned eventId, const std::vector<std::string>& affected, bool active = true) {
    std::string list;
    for (const auto& u : affected) list += (list.empty() ? "\"" : ",\"") + u + "\"";
    return "{\"eventId\":" + std::to_string(eventId) + ",\"affectedUuids\":[" + list +
           "],\"isHistoric\":" + (active ? "false" : "true") + "}";
}

// "[1016a,1026h]": ids with a for active, h for historic.
inline std::string Describe(const zk::wscommunicator::SystemStatusEntryList& entries) {
    std::string s = "[";
    for (const auto& e : entries) {
        if (s.size() > 1) s += ",";
        s += std::to_string(e->Id()) + (e->IsActive() ? "a" : "h");
    }
    return s + "]";
}

// Keeps every list it hears and logs "status <name> <Describe(list)>".
class CEntriesRecorder : public zk::wscommunicator::IControlListener {
public:
    explicit CEntriesRecorder(CEventLog& l) : log(l) {}
    void OnControlAllStatesReady(zk::wscommunicator::CControl*) override {}
    void OnControlUpdated(zk::wscommunicator::CControl*) override {}
    void OnControlObsolete(std::string) override {}
    void OnControlSystemStatusChanged(zk::wscommunicator::CControl* c,
                                      zk::wscommunicator::SystemStatusEntryList& entries) override {
        {
            std::lock_guard<std::mutex> lock(mtx);
            kept.push_back(entries);
        }
        log.Add("status " + c->Name() + " " + Describe(entries));
    }
    std::vector<zk::wscommunicator::SystemStatusEntryList> Kept() {
        std::lock_guard<std::mutex> lock(mtx);
        return kept;
    }

private:
    CEventLog& log;
    std::mutex mtx;
    std::vector<zk::wscommunicator::SystemStatusEntryList> kept;
};

// Model tests with a message center: delivers answers like the session.
class WsSystemStatusTest : public WsControlTest {
protected:
    void PushAnswer(const std::string& answer) { PushMessage(0, answer); }
    void PushEntries(const std::string& statusUuid, const std::string& entriesJson,
                     eEntriesValue form = eEntriesValue::asString) {
        PushAnswer(EntriesAnswer(statusUuid, entriesJson, form));
    }
};

}  // namespace hk::test
