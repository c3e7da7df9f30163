#pragma once
// The controller session: login with user and token, version, structure
// file, binary state updates, keepalive and reconnects. Owns the transport
// and the model of rooms, categories, controls and states.
#include <picojson.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wscommunicator/BinaryMessages.h"
#include "wscommunicator/Category.h"
#include "wscommunicator/Control.h"
#include "wscommunicator/ListenerList.h"
#include "wscommunicator/ModelListeners.h"
#include "wscommunicator/QbWebsocket.h"
#include "wscommunicator/Room.h"
#include "wscommunicator/State.h"
#include "wscommunicator/StateIndex.h"

namespace zk::wscommunicator {

class CSystemStatusControl;

// Guards the session's room, category, control and state maps during a load
// and for the readers that list them. Recursive, so that a reader called
// from a listener inside a load does not deadlock.
extern std::recursive_mutex g_mtxStructure;

// How long the steps before "ready" may take, from the settings
// HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S (the login and version answers, 15 s)
// and HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S (the structure file and the first
// values, 120 s): whole seconds from 1 to 3600, read once.
std::chrono::milliseconds ConfiguredLoginTimeout();
std::chrono::milliseconds ConfiguredLoadTimeout();

// Timings of a session; the defaults are the production values.
struct xCommunicatorTimings_t {
    std::chrono::milliseconds pollInterval{100};
    int pollBudget = 50;
    std::chrono::milliseconds retryPause{500};
    int maxAttempts = 51;
    // Unused: the waits for the transport's end are woken by it.
    std::chrono::milliseconds finishWait{100};
    // The session thread's pause after a handled message (at most one message
    // per cycle) and before it tries again a handler that another thread's
    // connection attempt held off. Otherwise it waits until it is woken (a
    // received message, a state change, a stop) or the next keepalive is due;
    // with a clock set by SetClock it looks every cycle instead.
    std::chrono::milliseconds cycle{5};
    int64_t keepaliveSeconds = 4;
    std::chrono::milliseconds transportStopPause{500};
    // After a refused connection (a message or file the session does not
    // take, a step past its deadline) the next one waits this long, doubling
    // up to the most; a structure that loads resets it.
    std::chrono::milliseconds refusalWaitFirst{1000};
    std::chrono::milliseconds refusalWaitMost{300000};
    std::chrono::milliseconds loginTimeout = ConfiguredLoginTimeout();
    std::chrono::milliseconds loadTimeout = ConfiguredLoadTimeout();
};

class CQbWebsocketCommunicator {
public:
    CQbWebsocketCommunicator(const std::string& user, const std::string& token, unsigned port);
    ~CQbWebsocketCommunicator();
    CQbWebsocketCommunicator(const CQbWebsocketCommunicator&) = delete;
    CQbWebsocketCommunicator& operator=(const CQbWebsocketCommunicator&) = delete;

    void Start();
    void Restart();
    void UpdateAuthInfo(const std::string& user, const std::string& token);
    void Stop();

    bool AddListener(ICommunicatorListener* listener);
    bool RemoveListener(ICommunicatorListener* listener);

    communicatorstate GetState() const { return state.load(); }
    bool IsNotConnected() const { return state.load() == notconnected; }
    bool IsOutOfService() const { return state.load() == outofservice; }
    // Kept with the other state queries, though nothing asks these three yet.
    bool IsConnecting() const { return state.load() == connecting; }
    bool IsAuthenticating() const { return state.load() == authenticating; }
    bool IsUnauthorized() const { return state.load() == unauthorized; }
    bool IsConnected() const { return state.load() > authenticated; }
    bool IsLoadingStructure() const { return state.load() == loadingstructure; }
    bool IsWaitingForStates() const { return state.load() == waitingforstates; }
    bool IsReady() const { return state.load() == ready; }
    // Stopped by the owner, or gave up (failed reconnect, refused login).
    bool IsStopped() const { return stop.load(); }
    static std::string TranslateState(communicatorstate s);

    std::string GetLastModified() const;
    std::string GetQuenboxSerial() const;
    std::string GetQuenboxName() const;
    std::string GetProjectName() const;
    std::string GetCurrency() const;
    std::string GetQbVersion() const;
    int GetTempUnit() const { return tempUnit.load(); }
    CSystemStatusControl* GetSystemStatusControl() const { return systemStatusControl.load(); }
    int64_t GetCurrSecond() const;  // kept: part of the client's interface, not called yet
    // Plain text comparison: "9.3.1.1" counts as newer than "12.1.5.17".
    bool HasRequiredVersion(const std::string& version) const;

    // --- sending and answers ---
    void SendMessage(const std::string& message);
    void SendMessage(const std::string& message, IMessageResponseReceiver* receiver);
    void StoreMessageResponseReceiver(std::string message, IMessageResponseReceiver* receiver);
    void DispatchToMessageResponseReceivers(const std::string& message);  // kept: not called yet
    // Every pending answer for `receiver` is dropped (a deleted control).
    void RemoveMessageResponseReceiver(IMessageResponseReceiver* receiver);
    size_t PendingAnswerCount();

    // --- received messages (session thread) ---
    // Takes and handles at most one message; true when there was one.
    bool HandleReceive();
    void HandleTextMessage(WsBinHdr* header, std::string& message);
    void HandleBinFileMessage(WsBinHdr* header, std::string& message);
    void HandleValueTableMessage(WsBinHdr* header, std::string& payload);
    void HandleTextTableMessage(WsBinHdr* header, std::string& payload);
    // A control state got its first value.
    void ControlStateReady();
    // The controls of `kind` in the structure that wait for a first value
    // of one of their states (IsReady() false). Kept as the states arrive
    // and the loads arm, add and delete controls, so that the start's wait
    // reads a number instead of walking every control.
    int WaitingControls(ControlType kind) const {
        const auto k = static_cast<size_t>(kind);
        return k < kControlTypeCount ? waitingControls[k].load() : 0;
    }
    // A control of `kind` began (+1) or ended (-1) waiting.
    void ControlWaitingChanged(ControlType kind, int delta) {
        const auto k = static_cast<size_t>(kind);
        if (k < kControlTypeCount) waitingControls[k].fetch_add(delta);
    }

    // --- structure ---
    void HandleStructureFile(const std::string& text);
    // The parsed structure may take this many times the message cap: files
    // of many tiny values are refused before they take the memory.
    static constexpr size_t kStructureTreeFactor = 12;
    static bool IsUnsupportedControlType(const std::string& type);
    CControl* ControlFactory(const std::string& uuid, const std::string& name, const std::string& type);

    void GetRooms(std::vector<CRoom*>& out);
    void GetCategories(std::vector<CCategory*>& out);
    void GetControls(std::vector<CControl*>& out);
    void GetStates(std::vector<CState*>& out);
    void GetObsoleteUuids(std::vector<std::string>& out);
    CRoom* GetRoom(const std::string& uuid);
    CCategory* GetCategory(const std::string& uuid);
    CControl* GetControl(const std::string& uuid);
    CState* GetState(const std::string& uuid);
    CState* GetGlobalState(const std::string& name);
    void ListMissingStateControls(std::map<CControl*, std::vector<CState*>>& missing);
    void DeleteRooms();
    void DeleteCategories();
    void DeleteControls();
    void DeleteStates();
    void DeleteAllObjects();
    std::string GetLogText();

    // The session's JSON readers: the client's kind rules, by reference.
    static bool IsValid(const picojson::value& v);
    static bool GetBool(const picojson::value& v, bool& out);
    static bool GetInt(const picojson::value& v, int& out);
    static bool GetDouble(const picojson::value& v, double& out);
    static bool GetString(const picojson::value& v, std::string& out);
    static bool GetArray(const picojson::value& v, picojson::array& out);
    static bool GetObject(const picojson::value& v, picojson::object& out);

    // --- settings and access for tests ---
    // Before Start; also sets the transport's stop pause.
    void SetTimings(const xCommunicatorTimings_t& timings);
    // Whole wall-clock seconds by default.
    void SetClock(std::function<int64_t()> clock);
    static void ResetKeepaliveSecond();
    zk::qbwebsocket::CQbWebsocket* GetTransport() { return transport; }
    int PendingStates() const { return pendingStates.load(); }
    bool IsThreadRunning() const { return threadRunning.load(); }

private:
    // Stores the state and tells every listener, under the listener mutex so
    // that listeners hear the changes in the order they were made. With
    // `newAttempt` the current connection attempt ends here: steps of it
    // still under way on the session thread do nothing from now on.
    void SetState(communicatorstate newState, bool newAttempt = false);
    // A step of the connection attempt `forAttempt`: nothing once another
    // attempt began (false). Otherwise the state, then `command` queued,
    // unless a listener began another attempt meanwhile.
    bool AttemptStep(uint64_t forAttempt, communicatorstate newState, const char* command = nullptr);
    // A new connection attempt, once the transport has finished: received
    // messages and the session's own commands of the earlier one are dropped.
    void BeginAttempt();
    bool TakeMessage(std::string& message, bool onlyWhenReady);
    void HandleMessage(std::string& message);
    void Notify();
    // Waits for work or for `deadline`; with `anyWork` false only a stop ends
    // the wait early (the pause after a handled message).
    void WaitForWork(std::chrono::steady_clock::time_point deadline, bool anyWork);
    std::chrono::steady_clock::time_point IdleDeadline();
    // Tells every listener, in registration order, under the listener mutex.
    template <typename F>
    void ForEachListener(F&& call) {
        std::lock_guard<std::recursive_mutex> lock(listenerMutex);
        listeners.ForEach(call);
    }

    bool ConnectLocked();  // expects connectMutex held
    void RestartLocked();  // expects connectMutex held
    void WaitTransportFinished();
    bool SleepUnlessStopped(std::chrono::milliseconds duration);
    void Authenticate();
    void RequestApiInfo();  // kept: part of the client's interface, not called yet
    void ParseApiResponse(const std::string& message);
    // The answer's receiver, from the parsed text.
    void DispatchAnswer(const picojson::value& root, const std::string& message);
    void Handle();
    void HandleStructureFileFetch();
    void HandleAlive();
    // Each is true when it must look again soon: its case holds but another
    // thread's connection attempt is under way.
    bool HandleOutOfService();
    bool HandleClosedByQuenbox();
    bool HandleDropped();
    bool HandleRefusalWait();
    // A step before "ready" past its deadline: the line, and the connection
    // closed as refused.
    void HandleStepDeadline();
    // The end of the current step's time, or of the wait after a refusal;
    // time_point::max() when neither runs.
    std::chrono::steady_clock::time_point StepDeadline();
    std::chrono::steady_clock::time_point RefusalWaitEnd() const;
    // The refused attempt ends; the next connects after the refusal wait
    // (expects connectMutex held).
    void WaitAfterRefusalLocked();
    void RegisterForStatusUpdates();
    // The structure text as a JSON object; otherwise false, the error line
    // and the connection closed.
    bool ParseStructureFile(const std::string& text, picojson::value& root);
    // `hint`, when given, names the setting that would let the file in.
    void RefuseStructureFile(size_t size, const std::string& why, const char* hint = nullptr);

    void ClearObsoleteObjects();
    template <typename T>
    bool UpdatePlaces(const picojson::object& list, std::map<std::string, T*>& places, objecttype kind);
    bool UpdateRooms(const picojson::object& rooms);
    bool UpdateCategories(const picojson::object& cats);
    // The lists are the load's own tree: their texts are moved out.
    bool UpdateControls(picojson::object& controls, std::vector<CControl*>& updated, bool& structureChanged);
    bool UpdateControlStates(CControl* control, picojson::object& states);
    // Reports the state obsolete, takes it out of its control and of the
    // session's map (when the entry is still this state), and deletes it.
    void ReleaseControlState(CControl* control, CState* state);
    bool UpdateSystemStatus(picojson::object& messageCenter, std::vector<CControl*>& updated);
    void UpdateGlobalStates(const picojson::object& globalStates);
    void CreateAndStoreGlobalState(const std::string& name, const picojson::object& globalStates);
    void ArmControl(CControl* control);
    // The state index follows every change of the state map: a state that
    // becomes a map entry is put in, one that stops being one is taken out.
    void IndexState(CState* state);
    void UnindexState(CState* state);

    std::atomic<communicatorstate> state{undefined};
    std::string user, token;
    zk::qbwebsocket::CQbWebsocket* transport;
    std::atomic<bool> stop{false};
    CListenerList<ICommunicatorListener> listeners;
    std::recursive_mutex listenerMutex;
    std::string lastModified, serial, qbName, projectName, currency;
    std::atomic<int> tempUnit{0};
    std::string qbVersion;
    mutable std::mutex textMutex;  // leaf: the texts above, user and token
    std::atomic<CSystemStatusControl*> systemStatusControl{nullptr};
    std::map<std::string, std::string> globalStates;
    std::map<std::string, IMessageResponseReceiver*> pendingAnswers;
    std::mutex pendingMutex;
    std::map<std::string, CRoom*> rooms;
    std::map<std::string, CCategory*> categories;
    std::map<std::string, CControl*> controls;
    std::map<std::string, CState*> states;
    // The state map's non-empty entries by binary uuid: the tables' and the
    // loader's lookups (session thread, structure mutex).
    CStateIndex stateIndex;
    std::map<std::string, objecttype> obsolete;
    // Global states that left the file: kept alive (their listeners keep
    // them) and deleted with the session.
    std::vector<CState*> retiredGlobalStates;
    // The loader's marks: every control entry and every entry's states get
    // the next number; a control or state marked after the load's start was
    // named in this load. Plus the controls that lost a state to another.
    uint64_t markCounter = 0;
    uint64_t loadStartMark = 0;
    std::set<CControl*> robbedControls;
    std::atomic<int> pendingStates{-1};
    std::array<std::atomic<int>, kControlTypeCount> waitingControls{};  // by kind

    // The header that announced the next message; type 0xFF: none.
    WsBinHdr currentHeader{0xFF, 0xFF, 0xFF, 0xFF, 0xFFFFFFFFu};
    std::mutex connectMutex;  // serialises Connect and Restart
    std::atomic<bool> threadRunning{false};
    xCommunicatorTimings_t timings;
    std::function<int64_t()> clock;
    bool customClock = false;

    // Refusals and deadlines. The step start is written with the state,
    // under the listener mutex. The next wait is 0 until a refusal (then the
    // first wait applies); the wait's end is 0 while none runs.
    std::atomic<int64_t> stepStartNs{0};
    std::atomic<bool> firstValuesSeen{false};
    std::atomic<bool> attemptRefused{false};
    std::atomic<int64_t> nextRefusalWaitMs{0};
    std::atomic<int64_t> refusalWaitEndNs{0};

    // Connection attempts: counted under the listener mutex. A message
    // belongs to the attempt during which it was taken from the queue.
    std::atomic<uint64_t> attempt{0};
    std::atomic<uint64_t> messageAttempt{0};
    std::mutex takeMutex;  // leaf: taking a message against a new attempt

    // The session thread's wake-ups; also the stop and thread-end waits.
    std::mutex wakeMutex;  // leaf
    std::condition_variable wakeCv;
    bool wakePending = false;
};

}  // namespace zk::wscommunicator
