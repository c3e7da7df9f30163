#pragma once
#include <picojson.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "plugin/FrameDecoder.h"
#include "plugin/ICommunicator.h"
#include "plugin/IPlugin.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

class CCurlLibrary;

// The link to the controller's plugin host. The plugin process is the server:
// it listens on a local socket (or, for tools, on a loopback TCP port) and the
// host connects. Frames both ways are a 12-byte header and a NUL-terminated
// payload. One thread, "Communicator", owns the socket: it reads and
// dispatches host commands and writes queued frames; every other thread only
// queues.
class CCommunicator : public ICommunicator {
public:
    struct xMsg_t {
        std::string text;  // the payload without its terminator
        uint8_t type = 0;  // 0 JSON command, 1 log text
        // Answers a command of the connected host (a webservice answer, an
        // acknowledgement, the keepalive and init replies): dropped when
        // another host connects, since that one never asked.
        bool reply = false;
    };

    using Value = std::variant<bool, double, std::string>;
    struct xInputValue_t {
        std::string id;
        uint32_t type = 0;  // 1 digital, 3 analog, 4 text
        Value value;
    };

    struct xTokenResponse_t {
        std::string access_token;
        std::string refresh_token;
        int32_t expires_in = 3600;
    };

    struct xSettings_t {
        uint32_t hostWaitMs = 120000;  // one listening phase
        uint32_t busyPollMs = 10;      // receive poll while frames wait to be sent
        // Receive poll with nothing to send; 0 waits without a time-out, since a
        // queued frame and a stop both wake the loop (months of idle cost nothing).
        uint32_t idlePollMs = 0;
        uint32_t sendStallMs = 30000;      // a host that takes no byte for this long is dropped
        uint32_t frameCompleteMs = 10000;  // a frame from the host not whole by then drops the connection
        uint32_t maxPayload = 16u * 1024u * 1024u;
        // Besides root and our own uid; the socket file is made reachable by it.
        std::optional<uid_t> extraPeerUid;
        // Tests only: runs right after the listening socket is bound, before
        // its mode is set.
        std::function<void()> boundHookForTests;
    };

    // The connection's life: waiting for a host, serving one, or over for good.
    enum class eLinkState : uint8_t { idle, listening, connected, ended };
    static const char* LinkStateName(eLinkState state);

    static constexpr const char* kVersion = "1.4.2";
    // The longest socket path: the host connects by it, so it must fit the
    // path of a local socket address with its terminator.
    static constexpr size_t kMaxSocketPath = 107;
    static constexpr uint32_t kActionIdOffset = 100000;

    explicit CCommunicator(IPlugin* plugin);
    // Production never deletes the link; tests do. Stops and joins the loop.
    ~CCommunicator() override;
    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    // Before StartReceiving.
    void SetSettings(const xSettings_t& settings);

    // The cloud OAuth client's settings.
    struct xOAuthSettings_t {
        std::string certFolder = "/etc/factory";  // client certificate, key and key password
        std::string caFile = "/etc/cacert.pem";   // the only trusted CAs
        std::string serverBaseUrl;                // the authentication server; unset, its requests fail
        uint32_t connectTimeoutMs = 10000;
        uint32_t totalTimeoutMs = 10000;
        uint32_t codePollIntervalMs = 15000;
        uint32_t codeWaitSeconds = 600;  // on the monotonic clock
        uint32_t maxRedirects = 3;
        // Seconds since 1970 for "token_start" and the due rule.
        std::function<int64_t()> wallClockSeconds = GetEpochSecond;
        // The libcurl the transfers load on first use; unset, the process's
        // own (CCurlLibrary::Shared()). It must outlive every transfer.
        CCurlLibrary* curlLibrary = nullptr;
    };
    // Before an OAuth call, never during one.
    void SetOAuthSettings(const xOAuthSettings_t& settings);

    // The acquisition's pending request id and the code received for it,
    // kept between calls. Process-wide and unguarded: at most one acquisition
    // may run at a time.
    static std::string sZkHelperRequestId;
    static std::string sAuthCode;
    // libcurl's body collector: appends each piece's bytes up to a NUL among
    // them to the std::string at `body`.
    static size_t CallbackWriteToString(char* data, size_t size, size_t count, void* body);

    // Listens on `path`; with `runHere` the loop runs on the caller's thread,
    // otherwise on the thread "Communicator".
    void StartReceiving(std::string path, bool runHere);
    // The same on 127.0.0.1:`port` (0 lets the system choose).
    void StartReceivingTcp(uint16_t port, bool runHere);
    uint16_t GetTcpPort() const;
    // True while the loop waits with nothing to send (tests queue a frame
    // only once it sleeps there).
    bool IsInIdleWait() const { return inIdleWait.load(); }

    void Stop();

    // ICommunicator
    int HandleOAuthTokenAcquisition(xOAuthInfo_t& info, xTokenInfo_t& token, std::atomic<bool>& keepRunning,
                                    std::atomic<int>& attempts) override;
    int HandleOAuthTokenRefresh(xOAuthInfo_t& info, xTokenInfo_t& token) override;
    void Log(const char* text) override;
    void OnDiscoveryFinished(std::vector<xChild_t>& children) override;
    void OnDiscoveryError(xErrorInfo_t& error) override;
    void OnChildUnavailable(std::string id) override;
    void OnNewChildsAvailable(std::vector<xChild_t>& children) override;
    void SetOnlineState(bool online, bool force) override;
    bool WaitUntilSent(uint32_t timeoutMs) override;
    void SetDigitalIn(std::string id, bool value, bool force) override;
    void SetAnalogIn(std::string id, double value, bool force) override;
    void SetTextIn(std::string id, std::string value, bool force) override;
    const char* GetQuenboxSerial() override;
    void PublishMdnsService(std::string name, std::string type, unsigned int port,
                            std::vector<std::string>& records) override;
    void ShowPredefinedSystemMessage(int id, int preset, std::string devGenId) override;
    void ShowSystemMessage(int id, xSystemMessage_t message, std::string devGenId) override;
    void SetSystemMessageToHistoric(int id, std::string devGenId) override;
    void IdentifyQuenbox(bool start) override;
    const xApiAccess_t& GetApiAccessData() override;
    std::string GetLanguageCode() override;
    std::string GetPluginId() override;
    unsigned int GetQuenboxVersion() override;
    int GetTimezoneOffset() override;
    void RegisterWebservice(std::string name, WebserviceHandler handler) override;
    void SendMessage(std::string cmd, std::map<std::string, picojson::value>& msg) override;
    std::string LoadString(unsigned int id) override;
    std::string LoadString(std::string key) override;
    bool IsQuenboxReady() override;

    void QueueSocketMessage(std::string cmd, std::map<std::string, picojson::value>& msg);
    void SendEmptyCommand(std::string cmd);

    static std::string RemoveFirstID(std::string id);
    static picojson::value ToJsonObject(const xChild_t& child);
    picojson::value CreateJSONVersionInit();

private:
    // Connection and framing.
    void Start(bool runHere);
    bool InitSocket();
    bool OpenListenSocket();
    // The listening socket bound in a private folder made in the socket's
    // folder `parent` and renamed to `name` there; -1 with an error line.
    int ListenInPrivateFolder(int parent, const std::string& name);
    void MainLoop();
    void HandleSend();
    bool WriteAll(const char* data, size_t size);
    // Reads what the host has sent so far, at most up to the end of one
    // frame, and dispatches a frame that is whole; never waits for more.
    void ReadAvailable();
    // Closes the connection when the frame being read is overdue.
    bool FrameOverdue();
    void SocketClose(std::string reason);
    void CloseConnectionQuietly();
    // The one place the state changes; it logs old -> new.
    void SetLinkState(eLinkState next);
    bool PeerAllowed(int fd);
    // With extraPeerUid: the bound socket `file` in the private `folder` (not
    // yet at the socket path) made reachable by that uid (its owner, or its
    // primary group with 0660); false with an error line when neither is
    // allowed (the file stays 0600, root can still connect). Without it:
    // true, the file stays 0600.
    bool OpenSocketToHostUid(int folder, const char* file);

    // Commands and init data.
    void HandleReceive(std::string payload);
    void HandleReceiveInit(picojson::value& msg);
    void HandleSetAnalogOut(picojson::value& msg);
    void HandleSetDigitalOut(picojson::value& msg);
    void HandleSubscribe(picojson::value& msg);
    void HandleSystemStatusAction(picojson::value& msg);
    void LoadStrings(std::map<std::string, picojson::value> strings);
    void SendCurrentInputStates();

    // Webservices.
    void RegisterInternalWebservices();
    void HandleWebservice(picojson::value& msg);
    void HandleWebserviceRequest(xWebserviceRequest_t& request);
    xWebserviceAnswer_t WsExit(xWebserviceRequest_t& request);
    xWebserviceAnswer_t WsHelp(xWebserviceRequest_t& request);
    xWebserviceAnswer_t WsVersion(xWebserviceRequest_t& request);
    xWebserviceAnswer_t WsPrintStrings(xWebserviceRequest_t& request);

    // Cloud OAuth client. The Http helpers return 0 on success, otherwise
    // the HTTP status, or -1 when none came back.
    struct xOAuthRequest_t;
    void PerformOAuthRequest(xOAuthRequest_t& request);
    int HttpInitZkOAuthHelper(const std::string& params, const std::string& requestId);
    int HttpOAuthCode(const std::string& requestId, std::string& code);
    int HttpOAuthToken(const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, xTokenResponse_t& response);
    static bool ParseTokenResponse(const std::string& text, xTokenResponse_t& response);
    bool ReadTokenInfoFromFile(const std::string& path, xTokenInfo_t& token);
    bool SaveTokenInfoToFile(const std::string& path, xTokenInfo_t& token);
    void ReadSslPwdFromFile(std::string& password);
    void StoreToken(xTokenInfo_t& token, const xTokenResponse_t& response);

    void QueueFrame(xMsg_t msg);
    // QueueSocketMessage for a reply to the connected host.
    void QueueReply(std::string cmd, std::map<std::string, picojson::value>& msg);
    // At each accepted connection: the replies still queued for an earlier
    // one are dropped; log texts and the plugin's own messages stay in order.
    void DropRepliesToEarlierHosts();
    // Stores the input and queues its message unless unchanged and not forced.
    void SetInput(const std::string& cmd, const std::string& id, uint32_t kind, Value value,
                  picojson::value wire, bool force);

    int m_nsocket = -1;
    int listenSocket = -1;
    eLinkState linkState = eLinkState::idle;  // changed on the loop's thread only
    std::atomic<uint32_t> quenboxVersion{0};
    IPlugin* plugin;
    std::deque<xMsg_t> sendQueue;
    std::atomic<uint64_t> framesQueued{0};
    std::atomic<uint64_t> framesDone{0};  // written, or given up with the connection
    std::string socketPath;
    std::atomic<bool> stop{false};
    std::atomic<bool> inIdleWait{false};
    std::thread thread;
    std::mutex sendMutex;  // leaf
    std::map<std::string, xInputValue_t> inputs;
    std::mutex inputMutex;  // before sendMutex
    std::map<std::string, WebserviceHandler> webservices;

    // Init fields, under initMutex (first in the lock order). Texts are
    // handed out as copies; a serial text and an access-data snapshot, once
    // handed out, live as long as the link and never change.
    std::mutex initMutex;
    std::map<std::string, std::string> strings;
    std::set<std::string> serials;
    const std::string* serial;
    std::string name;
    std::list<xApiAccess_t> apiSnapshots;
    const xApiAccess_t* apiAccess;
    std::string lang;
    std::string pluginId;
    int timezoneOffset = 0;

    bool onlineState = false;  // under inputMutex
    std::atomic<bool> quenboxReady{false};

    xSettings_t settings;
    xOAuthSettings_t oauthSettings;
    bool useTcp = false;
    std::atomic<uint16_t> tcpPort{0};
    int wakeFd = -1;   // eventfd: Stop() wakes every wait of the loop
    int queueFd = -1;  // eventfd: a queued frame wakes the loop's receive wait

    // The frame being read spans loop turns, so queued frames keep leaving
    // while the host is slow to finish one; the loop's thread only.
    CFrameDecoder decoder{0};
    bool frameOpen = false;  // bytes of an unfinished frame were read
    std::chrono::steady_clock::time_point frameDeadline;
};

}  // namespace zk::plugin
