#pragma once
// Byte pipe to the controller's websocket on this machine: one libwebsockets
// client context per connection attempt, serviced on a detached thread,
// whole incoming messages in a receive queue and queued outgoing text
// messages written one per writable callback.
#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zk::qbwebsocket {

enum connectionstate : int32_t {
    undefined = -1,  // constructed, never started
    closed = 0,
    closedbyqb = 1,  // the controller closed with a close frame
    establishing = 2,
    ready = 3,
};

const char* ConnectionStateName(connectionstate state);

class CQbWebsocket {
public:
    using ContextCreator = lws_context* (*)(const lws_context_creation_info*);

    // The longest message taken (the structure file is the longest the
    // controller sends); a longer one closes the connection.
    static constexpr size_t kDefaultAssemblyCap = 16u * 1024u * 1024u;
    // The bytes the receive queue may hold: a structure at the cap and the
    // tables that follow it fit. A message that would pass the bound closes
    // the connection; the session's reconnect brings every state afresh.
    static constexpr size_t kDefaultReceiveQueueCap = 2 * kDefaultAssemblyCap;
    // What a queued message costs beyond its bytes (string and queue slot),
    // so that a flood of tiny messages is bounded too.
    static constexpr size_t kQueuedMessageOverhead = 64;
    // The settings: HKPLUGIN_STRUCTURE_MAX and HKPLUGIN_WS_RECEIVE_QUEUE_MAX
    // (decimal bytes), read once; unset or invalid give the defaults, and the
    // queue's bound is never below the message cap.
    static constexpr size_t kMinByteSetting = 64u * 1024u;
    static constexpr size_t kMaxByteSetting = size_t(1) << 40;
    static size_t ConfiguredAssemblyCap();
    static size_t ConfiguredReceiveQueueCap();
    static constexpr std::chrono::milliseconds kDefaultStopPause{500};

    explicit CQbWebsocket(unsigned port);
    // Stops when still running and waits until the service thread has let go
    // of the object.
    ~CQbWebsocket();
    CQbWebsocket(const CQbWebsocket&) = delete;
    CQbWebsocket& operator=(const CQbWebsocket&) = delete;

    void Start();
    void Stop(bool byController);

    bool IsClosed() const { return state.load() == closed; }
    bool IsClosedByQb() const { return state.load() == closedbyqb; }
    bool IsEstablishing() const { return state.load() == establishing; }
    bool IsReady() const { return state.load() == ready; }
    bool IsFinished() const { return finished.load(); }
    // Blocks until the service thread has let go of the context (at once when
    // none runs).
    void WaitFinished();
    bool IsStopped() const { return stop.load(); }
    // The current (or last) connection was closed because what it received
    // passed the message cap or the receive queue's bound. Cleared by Start.
    bool WasRefused() const { return refused.load(); }
    unsigned GetHttpStatus() const { return httpStatus.load(); }
    connectionstate GetState() const { return state.load(); }

    void AddToSendQueue(std::string& message);
    bool GetFromReceiveQueue(std::string& message);
    void AddToReceiveQueue(std::string& message);
    bool GetFromSendQueue(std::string& message);
    size_t GetSendQueueSize();
    size_t GetReceiveQueueSize();
    // The bytes the receive queue holds, as counted against its bound.
    size_t GetReceiveQueueBytes();
    // Drops every queued message for which `drop` is true; their number.
    size_t RemoveFromSendQueue(const std::function<bool(const std::string&)>& drop);

    // Called after a message joins the receive queue and after every state
    // change, on the thread that caused it: the owner's thread can wait for
    // work instead of polling. Set before the first Start; must not block.
    void SetActivityHook(std::function<void()> hook) { activityHook = std::move(hook); }

    // Returns -1 (the library closes the connection) after this connection
    // was refused; 0 otherwise.
    static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

    // Body of the service thread "QbWebsocket".
    void Handle();

    // Settings for tests; the defaults are the production values.
    void SetStopPause(std::chrono::milliseconds pause) { stopPause.store(pause.count()); }
    void SetAssemblyCap(size_t bytes) { assemblyCap.store(bytes); }
    size_t GetAssemblyCap() const { return assemblyCap.load(); }
    void SetReceiveQueueCap(size_t bytes) { receiveQueueCap.store(bytes); }
    void SetContextCreator(ContextCreator creator) { contextCreator.store(creator); }
    // Message bytes the callback has taken in, over every connection (tests
    // wait for a piece to arrive before they act on it).
    uint64_t GetBytesTakenIn() const { return bytesTakenIn.load(); }

private:
    // Writes one message on the live connection. libwebsockets allows
    // lws_write only on the service thread, so only the writable callback
    // calls this.
    void SendMessage(lws* wsi, std::string& message);
    void SetState(connectionstate newState);
    void SetStatusCode(unsigned status);
    // False when the connection is refused and must close now.
    bool OnReceive(lws* wsi, void* user, const char* in, size_t len);
    // Adds a piece to the message being assembled; the final one queues it.
    // `frameRest`: the bytes of the current frame still to come, so that a
    // long message's buffer is allocated once instead of doubling.
    void AppendPiece(void* user, const char* in, size_t len, bool final, size_t frameRest);
    // One error line for the connection, then it is closed.
    void RefuseReceived(const std::string& line);
    void SetFinished();
    void Activity() {
        if (activityHook) activityHook();
    }

    std::atomic<bool> stop{true};
    std::atomic<bool> finished{true};
    std::atomic<connectionstate> state{undefined};
    lws_context* context = nullptr;  // written under sendMutex
    // Written under sendMutex; handed to the library, read by nobody.
    struct xContextUser {
        char* buffer;
        int32_t length;
    } contextUser{nullptr, -1};
    std::deque<std::string> receiveQueue;
    std::deque<std::string> sendQueue;
    std::mutex receiveMutex;
    std::mutex sendMutex;
    std::atomic<unsigned> port;
    std::atomic<unsigned> httpStatus{0};
    std::string instanceName;

    std::atomic<int64_t> stopPause{kDefaultStopPause.count()};
    std::atomic<size_t> assemblyCap{ConfiguredAssemblyCap()};
    std::atomic<size_t> receiveQueueCap{ConfiguredReceiveQueueCap()};
    size_t receiveBytes = 0;           // under receiveMutex
    std::atomic<bool> refused{false};  // this connection's refusal was logged
    std::atomic<ContextCreator> contextCreator{&lws_create_context};
    std::atomic<bool> threadStarted{false};
    std::atomic<uint64_t> bytesTakenIn{0};
    std::mutex finishedMutex;  // leaf: the finished flag's waiters
    std::condition_variable finishedCv;
    std::function<void()> activityHook;
};

// One live connection per process.
extern std::atomic<lws*> g_pWsi;
extern std::atomic<CQbWebsocket*> g_pWebsocket;
extern lws_protocols protocols[];
extern std::atomic<unsigned> g_nWsInstance;

}  // namespace zk::qbwebsocket
