#include "wscommunicator/QbWebsocketCommunicator.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "utils/Debugging.h"
#include "wscommunicator/SystemStatusControl.h"
#include "wscommunicator/WsLog.h"
#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

namespace {
// The second of the last keepalive, shared by every session of the process.
std::atomic<int64_t> g_lastKeepaliveSecond{0};

const char* const kStateTexts[] = {"undefined",        "notconnected",     "outofservice",  "connecting",
                                   "authenticating",   "unauthorized",     "authenticated", "connected",
                                   "loadingstructure", "waitingforstates", "ready"};

int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

SteadyClock::time_point SteadyAt(int64_t ns) { return SteadyClock::time_point(std::chrono::nanoseconds(ns)); }

std::chrono::milliseconds SecondsSetting(const char* name, size_t fallback) {
    return std::chrono::seconds(NumberSetting(name, 1, 3600, fallback, "seconds"));
}

std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// A step before "ready" that has a deadline: what it waits for and the
// setting of its time.
struct xStep {
    const char* awaited;
    const char* setting;
    bool load;  // the load's time, else the login's
};

const xStep* StepOf(communicatorstate s, bool firstValuesSeen) {
    static const xStep kLogin{"the login answer", "HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S", false};
    static const xStep kVersion{"the version answer", "HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S", false};
    static const xStep kStructure{"the structure file", "HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S", true};
    static const xStep kValues{"the first values", "HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S", true};
    switch (s) {
        case authenticating: return &kLogin;
        case authenticated: return &kVersion;
        case connected:
        case loadingstructure: return &kStructure;
        // A state that never gets a value keeps the session here for good
        // (the plugin serves without it): only the first table is awaited.
        case waitingforstates: return firstValuesSeen ? nullptr : &kValues;
        default: return nullptr;
    }
}
}  // namespace

std::chrono::milliseconds ConfiguredLoginTimeout() {
    static const std::chrono::milliseconds t = SecondsSetting("HKPLUGIN_CONTROLLER_LOGIN_TIMEOUT_S", 15);
    return t;
}

std::chrono::milliseconds ConfiguredLoadTimeout() {
    static const std::chrono::milliseconds t = SecondsSetting("HKPLUGIN_CONTROLLER_LOAD_TIMEOUT_S", 120);
    return t;
}

CQbWebsocketCommunicator::CQbWebsocketCommunicator(const std::string& u, const std::string& t, unsigned port)
    : user(u), token(t), transport(new zk::qbwebsocket::CQbWebsocket(port)), clock(&WallSeconds) {
    // The transport lives no longer than this object (the destructor waits
    // for its end), so the hook never outlives what it wakes.
    transport->SetActivityHook([this] { Notify(); });
}

CQbWebsocketCommunicator::~CQbWebsocketCommunicator() {
    Stop();
    {
        std::unique_lock<std::mutex> lock(wakeMutex);
        wakeCv.wait(lock, [this] { return !threadRunning.load(); });
    }
    // A connection attempt on another thread sees the stop flag and ends.
    { std::lock_guard<std::mutex> lock(connectMutex); }
    DeleteAllObjects();
    // An attempt that raced the stop may have started the transport again.
    transport->Stop(false);
    WaitTransportFinished();
    delete transport;
}

std::string CQbWebsocketCommunicator::TranslateState(communicatorstate s) {
    int i = static_cast<int>(s) + 1;
    if (i < 0 || i >= static_cast<int>(sizeof kStateTexts / sizeof kStateTexts[0]))
        return "Unknown(" + std::to_string(static_cast<int>(s)) + ")";
    return kStateTexts[i];
}

void CQbWebsocketCommunicator::SetTimings(const xCommunicatorTimings_t& t) {
    timings = t;
    transport->SetStopPause(t.transportStopPause);
}

void CQbWebsocketCommunicator::SetClock(std::function<int64_t()> c) {
    customClock = static_cast<bool>(c);
    clock = c ? std::move(c) : &WallSeconds;
}

void CQbWebsocketCommunicator::ResetKeepaliveSecond() { g_lastKeepaliveSecond.store(0); }

// ------------------------------------------------------------ state, listeners

void CQbWebsocketCommunicator::SetState(communicatorstate newState, bool newAttempt) {
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (newAttempt) {
        std::lock_guard<std::mutex> take(takeMutex);
        ++attempt;
    }
    stepStartNs.store(SteadyNs());
    if (newState == waitingforstates) firstValuesSeen.store(false);
    communicatorstate old = state.exchange(newState);
    Notify();
    ForEachListener([&](ICommunicatorListener* l) { l->OnCommunicatorStateChanged(old, newState); });
}

bool CQbWebsocketCommunicator::AttemptStep(uint64_t forAttempt, communicatorstate newState,
                                           const char* command) {
    // Other threads begin an attempt only under the listener mutex, so the
    // check and what follows cannot interleave with one.
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (attempt.load() != forAttempt) return false;
    SetState(newState);
    // A listener on this thread may have restarted the session.
    if (command && attempt.load() == forAttempt) SendMessage(command);
    return true;
}

namespace {
// The session's own commands; a control's commands are not among them.
bool IsSessionCommand(const std::string& message) {
    return message == "keepalive" || message == "jdev/cfg/api" || message == "data/ZekAPP3.json" ||
           message == "jdev/sps/enablebinstatusupdate" || message.rfind("authwithtoken/", 0) == 0;
}
}  // namespace

void CQbWebsocketCommunicator::BeginAttempt() {
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    {
        std::lock_guard<std::mutex> take(takeMutex);
        ++attempt;
        std::string stale;
        while (transport->GetFromReceiveQueue(stale)) {}
    }
    // Whoever connects now ends a refusal wait: the owner's restart acts at once.
    attemptRefused.store(false);
    refusalWaitEndNs.store(0);
    // An earlier attempt's login, version or structure request that its
    // connection never wrote would go out ahead of this attempt's login.
    transport->RemoveFromSendQueue(IsSessionCommand);
}

void CQbWebsocketCommunicator::Notify() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakePending = true;
    }
    wakeCv.notify_all();
}

void CQbWebsocketCommunicator::WaitForWork(std::chrono::steady_clock::time_point deadline, bool anyWork) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCv.wait_until(lock, deadline, [&] { return stop.load() || (anyWork && wakePending); });
    if (anyWork) wakePending = false;
}

std::chrono::steady_clock::time_point CQbWebsocketCommunicator::IdleDeadline() {
    auto now = std::chrono::steady_clock::now();
    // A test clock cannot be waited for: look every cycle.
    if (customClock) return now + timings.cycle;
    auto longest = std::chrono::seconds(std::max<int64_t>(1, timings.keepaliveSeconds));
    if (!transport->IsReady() || state.load() <= authenticated) return now + longest;
    int64_t last = g_lastKeepaliveSecond.load();
    if (last == 0) return now + timings.cycle;
    // The keepalive is due when the wall clock's second reaches last + period.
    auto due = std::chrono::system_clock::time_point(std::chrono::seconds(last + timings.keepaliveSeconds));
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::system_clock::now()) +
        std::chrono::milliseconds(1);
    if (wait < std::chrono::milliseconds(0)) wait = std::chrono::milliseconds(0);
    if (wait > longest) wait = longest;  // the clock was set back
    return now + wait;
}

bool CQbWebsocketCommunicator::AddListener(ICommunicatorListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    listeners.Add(listener);
    return true;
}

bool CQbWebsocketCommunicator::RemoveListener(ICommunicatorListener* listener) {
    if (!listener) return false;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    return listeners.Remove(listener);
}

// ------------------------------------------------------------------- facts

std::string CQbWebsocketCommunicator::GetLastModified() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return lastModified;
}
std::string CQbWebsocketCommunicator::GetQuenboxSerial() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return serial;
}
std::string CQbWebsocketCommunicator::GetQuenboxName() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return qbName;
}
std::string CQbWebsocketCommunicator::GetProjectName() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return projectName;
}
std::string CQbWebsocketCommunicator::GetCurrency() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return currency;
}
std::string CQbWebsocketCommunicator::GetQbVersion() const {
    std::lock_guard<std::mutex> lock(textMutex);
    return qbVersion;
}

int64_t CQbWebsocketCommunicator::GetCurrSecond() const { return WallSeconds(); }

bool CQbWebsocketCommunicator::HasRequiredVersion(const std::string& version) const {
    return GetQbVersion().compare(version) >= 0;
}

// -------------------------------------------------------------- connection

void CQbWebsocketCommunicator::Start() {
    // A session that gave up stays stopped: its thread is gone.
    if (threadRunning.load() || state.load() == undefined) stop.store(false);
    if (state.load() != undefined) return;
    std::lock_guard<std::mutex> lock(connectMutex);
    if (state.load() != undefined) return;
    if (!ConnectLocked()) return;
    threadRunning.store(true);
    try {
        std::thread(&CQbWebsocketCommunicator::Handle, this).detach();
    } catch (const std::system_error&) {
        threadRunning.store(false);
        SetState(notconnected);
        Stop();
    }
}

void CQbWebsocketCommunicator::Stop() {
    if (stop.exchange(true)) return;
    transport->Stop(false);
    SetState(notconnected, true);
}

void CQbWebsocketCommunicator::Restart() {
    std::lock_guard<std::mutex> lock(connectMutex);
    RestartLocked();
}

void CQbWebsocketCommunicator::RestartLocked() {
    // Without a thread that reads the answers a new connection would hang at
    // "authenticating"; a session that gave up or was stopped stays at 0.
    if (!threadRunning.load() || stop.load()) return;
    transport->Stop(false);
    SetState(notconnected, true);
    WaitTransportFinished();
    if (!ConnectLocked()) Stop();
}

void CQbWebsocketCommunicator::UpdateAuthInfo(const std::string& u, const std::string& t) {
    {
        std::lock_guard<std::mutex> lock(textMutex);
        user = u;
        token = t;
    }
    Restart();
}

void CQbWebsocketCommunicator::WaitTransportFinished() { transport->WaitFinished(); }

bool CQbWebsocketCommunicator::SleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wakeCv.wait_for(lock, duration, [this] { return stop.load(); });
    return !stop.load();
}

bool CQbWebsocketCommunicator::ConnectLocked() {
    communicatorstate s = state.load();
    if (s == connecting || s > authenticated || !transport) return false;
    bool safe;
    {
        std::lock_guard<std::mutex> lock(textMutex);
        safe = IsSafeLoginText(user, token);
    }
    if (!safe) {
        CLog::Instance()->e("WS", "Connect - user or token contains control characters, not connecting");
        SetState(notconnected);
        Stop();
        return false;
    }
    if (!transport->IsStopped()) transport->Stop(false);
    WaitTransportFinished();
    BeginAttempt();

    int polls = 0;
    int attempt = 1;
    while (!stop.load()) {
        SetState(connecting);
        if (stop.load()) break;
        transport->Start();
        unsigned status = 0;
        while (!transport->IsReady()) {
            if (transport->IsClosed() || status == 503 || polls >= timings.pollBudget) break;
            status = transport->GetHttpStatus();
            ++polls;
            if (!SleepUnlessStopped(timings.pollInterval)) break;
        }
        bool isReady = transport->IsReady() && !stop.load();
        if (!isReady) {
            transport->Stop(false);
            WaitTransportFinished();
        }
        if (isReady || status != 503 || attempt >= timings.maxAttempts || stop.load()) break;
        ++attempt;
        SetState(outofservice);
        if (!SleepUnlessStopped(timings.retryPause)) break;
    }
    if (transport->IsReady() && !stop.load()) {
        SetState(authenticating);
        Authenticate();
        return true;
    }
    transport->Stop(false);
    SetState(notconnected);
    Stop();
    return false;
}

void CQbWebsocketCommunicator::Authenticate() {
    std::string login;
    {
        std::lock_guard<std::mutex> lock(textMutex);
        login = "authwithtoken/" + token + "/" + user;
    }
    SendMessage(login);
}

void CQbWebsocketCommunicator::RequestApiInfo() { SendMessage("jdev/cfg/api"); }

void CQbWebsocketCommunicator::ParseApiResponse(const std::string& message) {
    std::string value = GetResponseValue(message, false);
    picojson::value parsed;
    if (!GetJsonFromValueResponse(value, parsed) || !parsed.is<picojson::object>()) return;
    const auto& obj = parsed.get<picojson::object>();
    auto it = obj.find("version");
    if (it == obj.end()) return;
    std::string version;
    if (!GetString(it->second, version)) return;
    std::lock_guard<std::mutex> lock(textMutex);
    qbVersion = version;
}

// ----------------------------------------------------------- session thread

// One pass: the same handlers in the same order as ever, at most one
// message in each. While received messages wait the next pass runs at once;
// otherwise the thread sleeps until something happens: a message, a state
// change of the transport or the session, a stop, or the next keepalive.
void CQbWebsocketCommunicator::Handle() {
    pthread_setname_np(pthread_self(), "WsCommunicator");
    zk::utils::Debugging::UseAltSignalStack();
    while (!stop.load()) {
        bool more = false;
        if (transport->IsReady()) {
            HandleStructureFileFetch();
            std::string message;
            if (TakeMessage(message, true)) {
                HandleMessage(message);
                more = transport->GetReceiveQueueSize() > 0;
            }
            HandleAlive();
            HandleStepDeadline();
        }
        bool retry = HandleOutOfService();
        retry = HandleClosedByQuenbox() || retry;
        retry = HandleDropped() || retry;
        retry = HandleRefusalWait() || retry;
        if (retry)
            WaitForWork(std::chrono::steady_clock::now() + timings.cycle, false);
        else if (!more)
            WaitForWork(std::min({IdleDeadline(), StepDeadline(), RefusalWaitEnd()}), true);
    }
    // The last touch of the object: the destructor waits for this under the
    // same mutex.
    std::lock_guard<std::mutex> lock(wakeMutex);
    threadRunning.store(false);
    wakeCv.notify_all();
}

void CQbWebsocketCommunicator::HandleStructureFileFetch() {
    if (state.load() != connected) return;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    // Checked again under the mutex: a restart on another thread sets 0 first.
    if (state.load() != connected) return;
    AttemptStep(attempt.load(), loadingstructure, "data/ZekAPP3.json");
}

void CQbWebsocketCommunicator::HandleAlive() {
    if (state.load() <= authenticated) return;
    int64_t now = clock();
    int64_t last = g_lastKeepaliveSecond.load();
    if (last != 0 && last > now - timings.keepaliveSeconds) return;
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (state.load() <= authenticated) return;  // a restart began meanwhile
    SendMessage("keepalive");
    g_lastKeepaliveSecond.store(now);
}

// The session thread skips a pass while another thread connects: that
// attempt passes through the very states these handlers look for.
bool CQbWebsocketCommunicator::HandleOutOfService() {
    if (state.load() != outofservice || stop.load()) return false;
    std::unique_lock<std::mutex> lock(connectMutex, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    if (state.load() != outofservice || stop.load()) return false;
    ConnectLocked();
    return false;
}

bool CQbWebsocketCommunicator::HandleClosedByQuenbox() {
    if (!transport->IsClosedByQb() || stop.load()) return false;
    std::unique_lock<std::mutex> lock(connectMutex, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    if (!transport->IsClosedByQb() || stop.load()) return false;
    RestartLocked();
    return false;
}

// A connection that ended without a close frame is restarted like one
// closed by the controller; otherwise the session would stay "ready" on a
// dead socket.
bool CQbWebsocketCommunicator::HandleDropped() {
    auto dropped = [this] { return transport->IsClosed() && state.load() > connecting && !stop.load(); };
    if (!dropped()) return false;
    std::unique_lock<std::mutex> lock(connectMutex, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    if (!dropped()) return false;
    if (attemptRefused.load() || transport->WasRefused())
        WaitAfterRefusalLocked();
    else
        RestartLocked();
    return false;
}

// Reconnecting at once after a refusal would fetch the same refused file
// again and again: the controller this runs on is spared by a wait that
// doubles with every refusal in a row.
void CQbWebsocketCommunicator::WaitAfterRefusalLocked() {
    transport->Stop(false);
    SetState(notconnected, true);
    const int64_t next = nextRefusalWaitMs.load();
    const int64_t wait = next > 0 ? next : timings.refusalWaitFirst.count();
    nextRefusalWaitMs.store(std::min<int64_t>(2 * wait, timings.refusalWaitMost.count()));
    refusalWaitEndNs.store(SteadyNs() + wait * 1000000);
    attemptRefused.store(false);
}

// The wait is the session thread's own: the owner's Restart, a new login and
// a stop act at once, and the thread's wake-ups end it early for them.
bool CQbWebsocketCommunicator::HandleRefusalWait() {
    const int64_t end = refusalWaitEndNs.load();
    if (end == 0 || stop.load() || SteadyNs() < end) return false;
    std::unique_lock<std::mutex> lock(connectMutex, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    // An attempt begun meanwhile (a restart by the owner) cleared it.
    if (refusalWaitEndNs.exchange(0) == 0 || stop.load()) return false;
    WaitTransportFinished();
    if (!ConnectLocked()) Stop();
    return false;
}

SteadyClock::time_point CQbWebsocketCommunicator::RefusalWaitEnd() const {
    const int64_t end = refusalWaitEndNs.load();
    return end == 0 ? SteadyClock::time_point::max() : SteadyAt(end);
}

SteadyClock::time_point CQbWebsocketCommunicator::StepDeadline() {
    if (!transport->IsReady()) return SteadyClock::time_point::max();
    const xStep* step = StepOf(state.load(), firstValuesSeen.load());
    if (!step) return SteadyClock::time_point::max();
    return SteadyAt(stepStartNs.load()) + (step->load ? timings.loadTimeout : timings.loginTimeout);
}

void CQbWebsocketCommunicator::HandleStepDeadline() {
    if (StepDeadline() > SteadyClock::now()) return;
    // Under the listener mutex no attempt begins and no step ends meanwhile.
    std::lock_guard<std::recursive_mutex> lock(listenerMutex);
    if (StepDeadline() > SteadyClock::now()) return;
    const communicatorstate s = state.load();
    const xStep* step = StepOf(s, firstValuesSeen.load());
    if (!step) return;
    CLog::Instance()->e("WS", "HandleStepDeadline - " + TranslateState(s) + ": " + step->awaited +
                                  " did not arrive within " +
                                  DurationText(step->load ? timings.loadTimeout : timings.loginTimeout) +
                                  " (" + step->setting + "); closing the connection");
    attemptRefused.store(true);
    transport->Stop(false);
}

// ------------------------------------------------------- sending, answers

void CQbWebsocketCommunicator::SendMessage(const std::string& message) {
    if (!transport) return;
    std::string copy = message;
    transport->AddToSendQueue(copy);
}

void CQbWebsocketCommunicator::SendMessage(const std::string& message, IMessageResponseReceiver* receiver) {
    if (!transport) return;
    StoreMessageResponseReceiver(message, receiver);
    SendMessage(message);
}

void CQbWebsocketCommunicator::StoreMessageResponseReceiver(std::string message,
                                                            IMessageResponseReceiver* receiver) {
    // The controller echoes a command without its leading "j".
    std::string key = message.rfind("jdev/", 0) == 0 ? message.substr(1) : message;
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingAnswers[key] = receiver;
}

void CQbWebsocketCommunicator::RemoveMessageResponseReceiver(IMessageResponseReceiver* receiver) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    for (auto it = pendingAnswers.begin(); it != pendingAnswers.end();)
        it = it->second == receiver ? pendingAnswers.erase(it) : std::next(it);
}

size_t CQbWebsocketCommunicator::PendingAnswerCount() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingAnswers.size();
}

namespace {
// The answer object of a controller text, or null.
const picojson::object* AnswerOf(const picojson::value& root) {
    if (!root.is<picojson::object>()) return nullptr;
    const auto& obj = root.get<picojson::object>();
    auto zq = obj.find("ZQ");
    if (zq == obj.end() || !zq->second.is<picojson::object>()) return nullptr;
    return &zq->second.get<picojson::object>();
}

// The answer's "control" text (a string, or an object's serialisation);
// false when it has none.
bool AnswerControl(const picojson::object& answer, std::string& control) {
    auto it = answer.find("control");
    return it != answer.end() && CQbWebsocketCommunicator::GetString(it->second, control);
}

// The command an answer belongs to, keyed as pending answers are: a control
// text that begins with "jdev/" without its "j".
std::string AnswerKey(const std::string& control) {
    return control.rfind("jdev/", 0) == 0 ? control.substr(1) : control;
}

// The login is sent as "authwithtoken/<token>/<user>"; the controller echoes
// it under "jdev/sys/".
bool IsLoginAnswer(const std::string& key) {
    std::string command = key.rfind("dev/sys/", 0) == 0 ? key.substr(8) : key;
    return command == "authwithtoken" || command.rfind("authwithtoken/", 0) == 0;
}
}  // namespace

void CQbWebsocketCommunicator::DispatchToMessageResponseReceivers(const std::string& message) {
    DispatchAnswer(ParseControllerText(message), message);
}

void CQbWebsocketCommunicator::DispatchAnswer(const picojson::value& root, const std::string& message) {
    const picojson::object* answer = AnswerOf(root);
    std::string controlText;
    if (!answer || !AnswerControl(*answer, controlText)) return;
    IMessageResponseReceiver* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        auto it = pendingAnswers.find(controlText);
        if (it == pendingAnswers.end()) return;
        receiver = it->second;
        pendingAnswers.erase(it);
    }
    // Outside the mutex: a receiver may send a new command with an answer.
    std::string text = message;
    if (receiver) receiver->OnResponseReceived(controlText, text);
}

// -------------------------------------------------------- received messages

bool CQbWebsocketCommunicator::HandleReceive() {
    std::string message;
    if (!TakeMessage(message, false)) return false;
    HandleMessage(message);
    return true;
}

bool CQbWebsocketCommunicator::TakeMessage(std::string& message, bool onlyWhenReady) {
    // Under the mutex that a new attempt takes to count itself and drop what
    // is queued: a message taken here belongs to the attempt read with it.
    // The transport is stopped before an attempt is counted and started
    // only after the queue was emptied, so a ready transport seen here is
    // this attempt's connection.
    std::lock_guard<std::mutex> lock(takeMutex);
    if (onlyWhenReady && !transport->IsReady()) return false;
    if (!transport->GetFromReceiveQueue(message)) return false;
    messageAttempt.store(attempt.load());
    return true;
}

void CQbWebsocketCommunicator::HandleMessage(std::string& message) {
    if (message.size() == sizeof(WsBinHdr)) {
        WsBinHdr header;
        if (!ParseHeader(message, header)) return;  // not a header: dropped, the current one stays
        currentHeader = header;
        if (header.identifier == kHdrOutOfService) {
            std::lock_guard<std::recursive_mutex> lock(listenerMutex);
            if (AttemptStep(messageAttempt.load(), outofservice))
                ForEachListener([](ICommunicatorListener* l) { l->OnOutOfService(); });
        }
        return;
    }
    WsBinHdr header = currentHeader;
    currentHeader = WsBinHdr{0xFF, 0xFF, 0xFF, 0xFF, 0xFFFFFFFFu};
    if (header.type != 3) return;  // a payload without a header
    switch (header.identifier) {
        case kHdrText: HandleTextMessage(&header, message); break;
        case kHdrFile: HandleBinFileMessage(&header, message); break;
        case kHdrValueTable: HandleValueTableMessage(&header, message); break;
        case kHdrTextTable: HandleTextTableMessage(&header, message); break;
        default: break;
    }
}

void CQbWebsocketCommunicator::HandleTextMessage(WsBinHdr* header, std::string& message) {
    if (!header) return;
    // Decided by the command the answer names, never by words elsewhere in
    // the text (an entry's title may say "authwithtoken"). The login answer
    // echoes the token: it is never logged.
    picojson::value root = ParseControllerText(message);
    const picojson::object* answer = AnswerOf(root);
    std::string control;
    std::string key = answer && AnswerControl(*answer, control) ? AnswerKey(control) : std::string();
    if (IsLoginAnswer(key)) {
        auto code = answer->find("code");
        std::string result;
        if (code != answer->end() && code->second.is<std::string>()) result = code->second.get<std::string>();
        uint64_t forAttempt = messageAttempt.load();
        if (result == "200") {
            AttemptStep(forAttempt, authenticated, "jdev/cfg/api");
        } else {
            std::lock_guard<std::recursive_mutex> lock(listenerMutex);
            if (!AttemptStep(forAttempt, unauthorized)) return;
            ForEachListener([](ICommunicatorListener* l) { l->OnUnauthorized(); });
            Stop();
        }
        return;
    }
    if (key == "dev/cfg/api") {
        ParseApiResponse(message);
        AttemptStep(messageAttempt.load(), connected);
        return;
    }
    DispatchAnswer(root, message);
}

void CQbWebsocketCommunicator::HandleBinFileMessage(WsBinHdr* header, std::string& message) {
    if (!header) return;
    if (message.find("lastModified") != std::string::npos) {
        HandleStructureFile(message);
    } else if (state.load() == loadingstructure) {
        // The only file the session asks for is the structure: a file that
        // answers it without being one would leave the session waiting.
        picojson::value root;
        if (ParseStructureFile(message, root)) RefuseStructureFile(message.size(), "no \"lastModified\"");
    } else {
        return;  // some other file: dropped
    }
    // The text and its tree are gone: give the heap back, a structure file
    // can take many megabytes.
    std::string().swap(message);
    malloc_trim(0);
}

// The tables are read on this thread, which is also the only one that
// changes the maps, so no lock is needed; taking the structure mutex could
// deadlock against a reader in a listener.
void CQbWebsocketCommunicator::HandleValueTableMessage(WsBinHdr* header, std::string& payload) {
    if (!header) return;
    firstValuesSeen.store(true);
    ForEachValueEntry(*header, payload, [this](const xUuidKey& key, double value) {
        if (CState* s = stateIndex.Find(key)) s->SetNumericValue(value);
    });
}

void CQbWebsocketCommunicator::HandleTextTableMessage(WsBinHdr* header, std::string& payload) {
    if (!header) return;
    firstValuesSeen.store(true);
    ForEachTextEntry(*header, payload,
                     [this](const xUuidKey& key, const unsigned char*, const std::string& text) {
                         if (CState* s = stateIndex.Find(key)) s->SetTextValue(text);
                     });
}

void CQbWebsocketCommunicator::ControlStateReady() {
    if (pendingStates.load() <= 0) return;
    if (--pendingStates == 0) {
        std::lock_guard<std::recursive_mutex> lock(listenerMutex);
        // A value table of an attempt that a restart ended readies nothing.
        if (!AttemptStep(messageAttempt.load(), ready)) return;
        ForEachListener([](ICommunicatorListener* l) { l->OnAllStatesReady(); });
    }
}

}  // namespace zk::wscommunicator
