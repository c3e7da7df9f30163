/*
 * Drives a session from the test's own thread and turns its callbacks into plain texts that a test
 * can compare. Each push queues one message and handles it before returning. The listeners hold
 * only a reference to their event log, so the log must outlive them and whatever still calls them.
 */
#pragma once
// A controller session that is never connected, fed by hand: structure texts
// go to HandleStructureFile, tables and answers through the transport's
// receive queue and HandleReceive, commands are read back from its send
// queue. Plus recording listeners for every listener interface, sharing one
// event log so that the order across objects can be checked.
// Header-only for the same reason as WsFakeControllerGlue.h.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StructureBuilder.h"
#include "WireEncoding.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace hk::test {

namespace ws = zk::wscommunicator;

// Both vectors grow and shrink together under one lock, so index i names the same event in each.
// Readers get copies and may go through them while callbacks keep adding. Two separate calls are
// two snapshots, though: an event may arrive between Events() and Threads().
class CEventLog {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mtx);
        events.push_back(event);
        // The thread that runs the callback, which lets a test check where a listener was called.
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mtx);
        return events;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mtx);
        return threads;
    }
    // Counts whole-text matches only: "state 1->2" does not count "state 1->2 stopped".
    size_t Count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mtx);
        size_t n = 0;
        for (auto& e : events) n += e == event;
        return n;
    }
    // Index of the first event equal to `event` at or after `from`, or -1.
    int IndexOf(const std::string& event, size_t from = 0) {
        std::lock_guard<std::mutex> lock(mtx);
        // A start beyond the end finds nothing and gives -1. With events a, b, a, a search for a
        // from 1 gives 2, so passing the previous result plus one steps through repeats.
        for (size_t i = from; i < events.size(); ++i)
            if (events[i] == event) return int(i);
        return -1;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mtx);
        events.clear();
        threads.clear();
    }

private:
    std::mutex mtx;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
};

class CRecordingCommunicatorListener : public ws::ICommunicatorListener {
public:
    // Without a session the state events never carry the " stopped" suffix.
    explicit CRecordingCommunicatorListener(CEventLog& l, ws::CQbWebsocketCommunicator* s = nullptr)
        : log(l), session(s) {}
    void OnOutOfService() override { log.Add("outofservice"); }
    void OnStructureChanged(bool newControls) override {
        log.Add(std::string("structure changed ") + (newControls ? "new" : "same"));
    }
    void OnNewControlsAvailable() override { log.Add("new controls"); }
    void OnAllStatesReady() override { log.Add("all states ready"); }
    void OnUnauthorized() override { log.Add("unauthorized"); }
    void OnCommunicatorStateChanged(ws::communicatorstate o, ws::communicatorstate n) override {
        std::string e = "state " + std::to_string(int(o)) + "->" + std::to_string(int(n));
        if (session && session->IsStopped()) e += " stopped";
        {
            // The lock covers only the push and is released before the event is logged, so this
            // mutex and the log's are never held together.
            std::lock_guard<std::mutex> lock(mtx);
            states.push_back(n);
        }
        log.Add(e);  // last: tests wait for the event, then read States()
    }
    std::vector<int> States() {
        std::lock_guard<std::mutex> lock(mtx);
        return states;
    }

private:
    CEventLog& log;
    ws::CQbWebsocketCommunicator* session;
    std::mutex mtx;
    std::vector<int> states;
};

class CRecordingStateListener : public ws::IStateListener {
public:
    explicit CRecordingStateListener(CEventLog& l) : log(l) {}
    void OnStateReady(ws::CState* s) override { log.Add("ready " + s->Name()); }
    void OnStateChanged(ws::CState* s) override { log.Add("changed " + s->Name()); }
    // Only the uuid is passed here, so this text carries the uuid where the other two carry the
    // name.
    void OnStateObsolete(std::string uuid) override { log.Add("state obsolete " + uuid); }

private:
    CEventLog& log;
};

class CRecordingControlListener : public ws::IControlListener {
public:
    explicit CRecordingControlListener(CEventLog& l) : log(l) {}
    void OnControlAllStatesReady(ws::CControl* c) override { log.Add("control ready " + c->Name()); }
    void OnControlUpdated(ws::CControl* c) override { log.Add("control updated " + c->Name()); }
    void OnControlObsolete(std::string uuid) override { log.Add("control obsolete " + uuid); }
    void OnControlSystemStatusChanged(ws::CControl* c, ws::SystemStatusEntryList& entries) override {
        // The number at the end is the size of the list, so an empty list is logged as 0.
        log.Add("control status " + c->Name() + " " + std::to_string(entries.size()));
    }

private:
    CEventLog& log;
};

class CRecordingReceiver : public ws::IMessageResponseReceiver {
public:
    explicit CRecordingReceiver(CEventLog& l) : log(l) {}
    // Logs the control text alone; the second argument is left out, so a test cannot check it
    // through this log.
    void OnResponseReceived(std::string& control, std::string&) override { log.Add("answer " + control); }

private:
    CEventLog& log;
};

// The session under test and the means to feed it.
class WsModelTest : public ::testing::Test {
protected:
    void SetUp() override { session = std::make_unique<ws::CQbWebsocketCommunicator>("user", "token", 1); }
    // The log member is declared after the session and would be destroyed first. Resetting the
    // session here means that anything it reports while it is destroyed still finds the log alive.
    void TearDown() override { session.reset(); }

    void Load(const std::string& structure) { session->HandleStructureFile(structure); }
    void Push(const std::string& message) {
        std::string m = message;
        session->GetTransport()->AddToReceiveQueue(m);
        session->HandleReceive();
    }
    // The header goes in as a message of its own, ahead of the payload, and carries the payload's
    // size in bytes: a payload of 5 bytes is announced as 5. Swapping the two pushes would deliver
    // the payload unannounced.
    void PushMessage(uint8_t identifier, const std::string& payload) {
        Push(zk::tools::EncodeHeader(identifier, uint32_t(payload.size())));
        Push(payload);
    }
    // Sends a table with a single row under identifier 2; text tables go under 3. Two calls
    // therefore make two tables, handled one after the other.
    void PushValue(const std::string& uuid, double v) {
        PushMessage(2, zk::tools::EncodeValueTable({{uuid, v}}));
    }
    void PushText(const std::string& uuid, const std::string& t) {
        PushMessage(3, zk::tools::EncodeTextTable({{uuid, t}}));
    }
    // Every command queued since the last call.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        std::string m;
        while (session->GetTransport()->GetFromSendQueue(m)) out.push_back(m);
        return out;
    }
    static std::string U(uint32_t group, uint32_t index) {
        return zk::tools::CStructureBuilder::Uuid(group, index);
    }

    std::unique_ptr<ws::CQbWebsocketCommunicator> session;
    CEventLog log;
};

}  // namespace hk::test
