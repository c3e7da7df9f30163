#include "wscommunicator/QbWebsocket.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/Debugging.h"
#include "wscommunicator/WsLog.h"
#include "wscommunicator/WsUtils.h"

namespace zk::qbwebsocket {

std::atomic<lws*> g_pWsi{nullptr};
std::atomic<CQbWebsocket*> g_pWebsocket{nullptr};
std::atomic<unsigned> g_nWsInstance{0};

namespace {
// The library's per-session data of the connection (zero-filled by it).
struct xSessionData {
    std::string* buffer;  // pieces of the message being assembled
    int32_t count;        // bytes gathered in `buffer`
};
static_assert(sizeof(xSessionData) == 16, "per-session data is 16 bytes");

constexpr size_t kReceiveBufferSize = 1024;
constexpr size_t kKeptBufferSize = 4096;
const char* const kStateNames[] = {"undefined", "closed", "closedbyqb", "establishing", "ready"};

// The library's own log: errors and warnings.
constexpr int kLibLogLevel = LLL_ERR | LLL_WARN;
std::once_flag g_libLogLevelSet;

void FreeAssembly(void* user) {
    auto* sd = static_cast<xSessionData*>(user);
    if (!sd) return;
    delete sd->buffer;
    sd->buffer = nullptr;
    sd->count = 0;
}

// Clears the live handle when it is `wsi` (or unconditionally for a report
// without a handle).
void ClearWsi(lws* wsi) {
    if (!wsi) {
        g_pWsi.store(nullptr);
        return;
    }
    lws* expected = wsi;
    g_pWsi.compare_exchange_strong(expected, nullptr);
}

void Log(const std::string& text) { zk::wscommunicator::CLog::Instance()->e("WS", text); }

size_t ByteSetting(const char* name, size_t fallback) {
    return zk::wscommunicator::NumberSetting(name, CQbWebsocket::kMinByteSetting,
                                             CQbWebsocket::kMaxByteSetting, fallback, "bytes");
}
}  // namespace

size_t CQbWebsocket::ConfiguredAssemblyCap() {
    static const size_t cap = ByteSetting("HKPLUGIN_STRUCTURE_MAX", kDefaultAssemblyCap);
    return cap;
}

size_t CQbWebsocket::ConfiguredReceiveQueueCap() {
    static const size_t cap = [] {
        size_t message = ConfiguredAssemblyCap();
        size_t queue = ByteSetting("HKPLUGIN_WS_RECEIVE_QUEUE_MAX", 2 * message);
        // A message at the cap must always fit.
        return std::max(queue, message + kQueuedMessageOverhead);
    }();
    return cap;
}

lws_protocols protocols[] = {
    {"remotecontrol", &CQbWebsocket::Callback, sizeof(xSessionData), kReceiveBufferSize, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const char* ConnectionStateName(connectionstate s) {
    int i = static_cast<int>(s) + 1;
    if (i < 0 || i >= static_cast<int>(sizeof kStateNames / sizeof kStateNames[0])) return "unknown";
    return kStateNames[i];
}

CQbWebsocket::CQbWebsocket(unsigned p) : port(p), instanceName(std::to_string(++g_nWsInstance)) {}

CQbWebsocket::~CQbWebsocket() {
    if (!stop.load()) Stop(false);
    // The service thread uses the object until it sets the finished flag.
    if (threadStarted.load()) WaitFinished();
    CQbWebsocket* self = this;
    g_pWebsocket.compare_exchange_strong(self, nullptr);
}

void CQbWebsocket::Start() {
    std::call_once(g_libLogLevelSet, [] { lws_set_log_level(kLibLogLevel, nullptr); });

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        contextUser = {nullptr, -1};
    }
    info.user = &contextUser;
    // A stale status from the previous attempt must not decide this one.
    httpStatus.store(0);

    lws_context* ctx = contextCreator.load()(&info);
    if (!ctx) {
        Log("Start - could not create the websocket context");
        SetState(closed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        context = ctx;
    }
    g_pWebsocket.store(this);
    refused.store(false);
    stop.store(false);
    finished.store(false);
    SetState(establishing);

    if (!g_pWsi.load()) {
        lws_client_connect_info ci;
        std::memset(&ci, 0, sizeof ci);
        ci.context = ctx;
        ci.address = "localhost";
        ci.port = static_cast<int>(port.load());
        ci.ssl_connection = 0;
        ci.path = "/ws/rfc6455";
        ci.host = lws_canonical_hostname(ctx);
        ci.origin = "origin";
        ci.protocol = protocols[0].name;
        g_pWsi.store(lws_client_connect_via_info(&ci));
    }

    threadStarted.store(true);
    try {
        std::thread(&CQbWebsocket::Handle, this).detach();
    } catch (const std::system_error&) {
        Log("Start - could not start the service thread");
        Stop(false);
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            ctx = context;
            context = nullptr;
        }
        lws_context_destroy(ctx);
        SetFinished();
    }
}

void CQbWebsocket::Stop(bool byController) {
    if (stop.exchange(true)) return;
    g_pWsi.store(nullptr);
    CQbWebsocket* self = this;
    g_pWebsocket.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        contextUser = {nullptr, -1};
        if (context) lws_cancel_service(context);
    }
    SetState(byController ? closedbyqb : closed);
}

void CQbWebsocket::Handle() {
    pthread_setname_np(pthread_self(), "QbWebsocket");
    zk::utils::Debugging::UseAltSignalStack();
    lws_context* ctx;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        ctx = context;
    }
    while (ctx && !stop.load()) {
        if (lws_service(ctx, 0) < 0) break;
    }
    // sleep_for resumes after a signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(stopPause.load()));
    // Clear the field before destroying: a wake-up from another thread checks
    // it under the same mutex. Destruction runs callbacks that take the send
    // mutex, so it happens outside.
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        ctx = context;
        context = nullptr;
    }
    lws_context_destroy(ctx);
    SetFinished();  // the last touch of the object
}

void CQbWebsocket::SetFinished() {
    // Under the mutex, so that a waiter that sees the flag (and may delete
    // the object) gets the mutex only after this thread let it go.
    std::lock_guard<std::mutex> lock(finishedMutex);
    finished.store(true);
    finishedCv.notify_all();
}

void CQbWebsocket::WaitFinished() {
    std::unique_lock<std::mutex> lock(finishedMutex);
    finishedCv.wait(lock, [this] { return finished.load(); });
}

void CQbWebsocket::SetState(connectionstate newState) {
    state.store(newState);
    Activity();
}

void CQbWebsocket::SetStatusCode(unsigned status) {
    if (httpStatus.load() != status) httpStatus.store(status);
}

void CQbWebsocket::AddToSendQueue(std::string& message) {
    if (message.empty()) return;
    std::lock_guard<std::mutex> lock(sendMutex);
    sendQueue.push_back(message);
    if (context) lws_cancel_service(context);
}

bool CQbWebsocket::GetFromReceiveQueue(std::string& message) {
    std::lock_guard<std::mutex> lock(receiveMutex);
    if (receiveQueue.empty()) return false;
    message = std::move(receiveQueue.front());
    receiveQueue.pop_front();
    receiveBytes -= message.size() + kQueuedMessageOverhead;
    return true;
}

// The message is moved into the queue.
void CQbWebsocket::AddToReceiveQueue(std::string& message) {
    if (message.empty()) return;
    const size_t cost = message.size() + kQueuedMessageOverhead;
    bool taken = false;
    size_t heldBytes, heldMessages;
    {
        std::lock_guard<std::mutex> lock(receiveMutex);
        heldBytes = receiveBytes;
        heldMessages = receiveQueue.size();
        if (receiveBytes + cost <= receiveQueueCap.load()) {
            receiveBytes += cost;
            receiveQueue.push_back(std::move(message));
            taken = true;
        }
    }
    if (taken) {
        Activity();
        return;
    }
    RefuseReceived("Callback - receive queue full: it holds " + std::to_string(heldBytes) + " bytes in " +
                   std::to_string(heldMessages) + " messages, a message of " +
                   std::to_string(message.size()) + " bytes would pass its bound of " +
                   std::to_string(receiveQueueCap.load()) +
                   " bytes; closing the connection; HKPLUGIN_WS_RECEIVE_QUEUE_MAX raises the bound");
}

void CQbWebsocket::RefuseReceived(const std::string& line) {
    // Once per connection: what the closing connection still delivers is
    // dropped without a line.
    if (!refused.exchange(true)) Log(line);
    Stop(false);
}

bool CQbWebsocket::GetFromSendQueue(std::string& message) {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (sendQueue.empty()) return false;
    message = std::move(sendQueue.front());
    sendQueue.pop_front();
    return true;
}

size_t CQbWebsocket::RemoveFromSendQueue(const std::function<bool(const std::string&)>& drop) {
    std::lock_guard<std::mutex> lock(sendMutex);
    size_t before = sendQueue.size();
    sendQueue.erase(std::remove_if(sendQueue.begin(), sendQueue.end(), drop), sendQueue.end());
    return before - sendQueue.size();
}

size_t CQbWebsocket::GetReceiveQueueSize() {
    std::lock_guard<std::mutex> lock(receiveMutex);
    return receiveQueue.size();
}

size_t CQbWebsocket::GetReceiveQueueBytes() {
    std::lock_guard<std::mutex> lock(receiveMutex);
    return receiveBytes;
}

size_t CQbWebsocket::GetSendQueueSize() {
    std::lock_guard<std::mutex> lock(sendMutex);
    return sendQueue.size();
}

void CQbWebsocket::SendMessage(lws* wsi, std::string& message) {
    // Head room for the library, then the message; a long message gets a
    // buffer sized to it and is never cut.
    std::vector<unsigned char> buf(LWS_PRE + std::max(message.size(), kReceiveBufferSize));
    std::memcpy(buf.data() + LWS_PRE, message.data(), message.size());
    lws_write(wsi, buf.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
}

bool CQbWebsocket::OnReceive(lws* wsi, void* user, const char* in, size_t len) {
    auto* sd = static_cast<xSessionData*>(user);
    const size_t frameRest = lws_remaining_packet_payload(wsi);
    bool final = lws_is_final_fragment(wsi) && frameRest == 0;
    const size_t cap = assemblyCap.load();
    const size_t gathered = sd->buffer ? sd->buffer->size() : 0;
    // What the frame header announces counts as much as what arrived: a
    // message that cannot fit is closed at its first piece, not read to its
    // end (its end may never come).
    const uint64_t announced = static_cast<uint64_t>(gathered) + len + frameRest;
    if (announced <= cap) {
        AppendPiece(sd, in, len, final, frameRest);
        return !refused.load();  // the receive queue's bound may have refused it
    }
    FreeAssembly(sd);
    RefuseReceived("Callback - message of " + std::string(final ? "" : "at least ") +
                   std::to_string(announced) + " bytes refused: longer than the cap of " +
                   std::to_string(cap) +
                   " bytes; closing the connection; HKPLUGIN_STRUCTURE_MAX raises the cap");
    return false;
}

void CQbWebsocket::AppendPiece(void* user, const char* in, size_t len, bool final, size_t frameRest) {
    auto* sd = static_cast<xSessionData*>(user);
    size_t gathered = sd->buffer ? sd->buffer->size() : 0;
    if (!final) {
        if (!sd->buffer) sd->buffer = new std::string();
        // Room for the rest of the frame, never beyond the cap: the pieces
        // of a structure file are not copied again at every doubling.
        const uint64_t frameEnd = static_cast<uint64_t>(gathered) + len + frameRest;
        if (frameEnd > sd->buffer->capacity())
            sd->buffer->reserve(static_cast<size_t>(std::min<uint64_t>(frameEnd, assemblyCap.load())));
        sd->buffer->append(in, len);
        sd->count = static_cast<int32_t>(sd->buffer->size());
        return;
    }
    std::string message;
    if (gathered < 1) {
        message.assign(in, len);
    } else {
        sd->buffer->append(in, len);
        message = std::move(*sd->buffer);
        *sd->buffer = std::string();
        sd->buffer->reserve(kKeptBufferSize);
        sd->count = 0;
    }
    AddToReceiveQueue(message);
}

int CQbWebsocket::Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    CQbWebsocket* self = g_pWebsocket.load();
    unsigned status = 0;
    // Only the connection's own handshake reports carry its status; other
    // handles (the wake-up pipe) read 0 and must not overwrite it.
    if (wsi &&
        (reason == LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP || reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR)) {
        status = static_cast<unsigned>(lws_http_client_http_response(wsi));
        if (self && status != 0) self->SetStatusCode(status);
    }

    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            std::string info;
            if (in)
                info.assign(static_cast<const char*>(in), len ? strnlen(static_cast<const char*>(in), len)
                                                              : strnlen(static_cast<const char*>(in), 512));
            if (info.empty())
                Log("Callback - Connection error: --no info--");
            else
                Log("Callback - Connection error: " + info + " - " + std::to_string(status));
            FreeAssembly(user);
            ClearWsi(wsi);
            break;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            if (!self) break;
            self->SetState(ready);
            // A writable request made before the handshake completed is not
            // carried over: ask again for what was queued meanwhile.
            if (self->GetSendQueueSize() > 0) lws_callback_on_writable(wsi);
            break;
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
            FreeAssembly(user);
            ClearWsi(wsi);
            if (self && !self->stop.load()) self->Stop(false);
            break;
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            ClearWsi(wsi);
            if (self && !self->stop.load()) self->Stop(true);
            break;
        case LWS_CALLBACK_WSI_DESTROY:
            FreeAssembly(user);
            ClearWsi(wsi);
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            if (!user) break;
            if (!self) {
                FreeAssembly(user);  // no live transport: pieces are dropped
                break;
            }
            self->bytesTakenIn.fetch_add(len, std::memory_order_relaxed);
            // A refused connection is closed by the library at once: nothing
            // more of it is read.
            if (!self->OnReceive(wsi, user, static_cast<const char*>(in), len)) return -1;
            break;
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            if (!self || !g_pWsi.load()) break;
            std::string message;
            if (!self->GetFromSendQueue(message)) break;
            self->SendMessage(wsi, message);
            if (self->GetSendQueueSize() > 0) lws_callback_on_writable(wsi);
            break;
        }
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
            if (!self) break;
            lws* live = g_pWsi.load();
            if (live && self->GetSendQueueSize() > 0) lws_callback_on_writable(live);
            break;
        }
        default: break;
    }
    return 0;
}

}  // namespace zk::qbwebsocket
