#pragma once
// A controller's websocket interface on 127.0.0.1 for tests and manual runs:
// real RFC 6455 over plain sockets, the controller's header-plus-payload
// message framing, a script per received command, state tables built from a
// structure text, and hooks for pushes, refusals and malformed input.
// Runs its own thread; every public operation is safe from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zk::tools {

enum class eRefusal { none, unavailable503, notFound404, closeConnection };

struct xReceivedCommand {
    std::string text;
    int connection = 0;  // 1 for the first accepted TCP connection
    std::chrono::steady_clock::time_point at;
};

class CFakeController {
public:
    CFakeController();
    ~CFakeController();
    CFakeController(const CFakeController&) = delete;
    CFakeController& operator=(const CFakeController&) = delete;

    // Listens on 127.0.0.1 (port 0: ephemeral) and starts the thread.
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port.load(); }

    // --- settings ---
    // Expected login; empty texts accept any.
    void SetCredentials(const std::string& user, const std::string& token);
    void SetRefuseLogin(bool refuse);
    void SetVersion(const std::string& version);
    // Replaces the whole "value" text of the api answer (single-quoted JSON
    // as the controller sends it); empty restores the default.
    void SetRawApiValue(const std::string& value);
    void SetStructure(const std::string& text);
    bool LoadStructureFile(const std::string& path);
    // A JSON object: state uuid -> number (value table) or text (text table).
    bool SetValuesJson(const std::string& json);
    bool LoadValuesFile(const std::string& path);
    // The next `count` handshakes (-1: every one) are refused this way.
    void RefuseHandshakes(eRefusal kind, int count);
    // Payload frames of at most this many bytes (0: one frame per message).
    void SetFrameSize(size_t bytes);
    // Send a text answer before the tables of "enablebinstatusupdate".
    void SetBinStatusTextAnswer(bool on);
    // The entries array text of a getEntries answer (default "[]").
    void SetEntries(const std::string& entriesJson);
    // The tables that answer "enablebinstatusupdate" leave this state out, so
    // that its control stays not ready, until a push sends its value.
    void WithholdValue(const std::string& uuid);
    // Opcodes of payload frames: 1 text, 2 binary.
    void SetPayloadOpcodes(uint8_t textAnswers, uint8_t tables);
    // Commands that begin with `prefix` are recorded but not answered (the
    // test answers them, or lets the client wait); false answers them again.
    void SetUnanswered(const std::string& prefix, bool unanswered);
    // One line per handshake and per received command (the login token shown
    // as "***"), called on the fake's thread.
    void SetLineSink(std::function<void(const std::string&)> sink);

    // --- state values (the next full tables carry them) ---
    bool SetValue(const std::string& uuid, double value);
    bool SetText(const std::string& uuid, const std::string& text);
    std::string GlobalStateUuid(const std::string& name);

    // --- pushes on the live connection; false when there is none ---
    bool PushValue(const std::string& uuid, double value);
    bool PushText(const std::string& uuid, const std::string& text);
    bool PushOutOfService();
    bool PushClose();  // close frame 1000; TCP closes after the client's echo
    bool PushDrop();   // TCP closed without a close frame
    // Header frame, then the payload in frames (`opcode` 1 or 2).
    bool SendMessage(uint8_t identifier, const std::string& payload, uint8_t opcode);
    // Only while `connection` (the number Connections() gave) is the live
    // one: a burst never spills onto the client's next connection.
    bool SendMessageOnConnection(int connection, uint8_t identifier, const std::string& payload,
                                 uint8_t opcode);
    bool SendMessageInFrames(uint8_t identifier, const std::string& payload, uint8_t opcode,
                             size_t frameSize);
    bool SendHeaderOnly(uint8_t identifier, uint32_t length);
    bool SendRawFrame(const std::string& bytes, uint8_t opcode, bool fin);
    // Bytes as they are, no framing (a frame head sent alone, then its
    // payload piece by piece); false once the connection is gone.
    bool SendRawBytes(const std::string& bytes);

    // --- observations ---
    int Handshakes();
    int Connections();
    bool IsConnected();
    std::string LastHandshakeRequest();
    std::vector<xReceivedCommand> Commands();
    size_t CommandCount();
    int ClientCloseFrames();
    int ProtocolErrors();
    // Waits for a command starting with `prefix` at index `from` or later.
    bool WaitForCommand(const std::string& prefix, std::chrono::milliseconds timeout,
                        xReceivedCommand* out = nullptr, size_t from = 0);
    bool WaitForHandshakes(int count, std::chrono::milliseconds timeout);
    bool WaitForDisconnect(std::chrono::milliseconds timeout);

private:
    struct xStateValue {
        std::string uuid;
        bool isText = false;
        double value = 0;
        std::string text;
    };
    enum class eConnPhase { handshake, open };

    void Run();
    void Accept();
    void CloseConnection();
    bool ReadConnection();
    void ProcessHandshake();
    void ProcessFrames();
    void HandleCommand(const std::string& text);
    void HandleLogin(const std::string& text);
    void SendTables();
    bool WriteAll(const std::string& bytes);
    bool SendPayloadLocked(uint8_t identifier, const std::string& payload, uint8_t opcode, size_t frameSize);
    void Emit(const std::string& line);
    void RebuildStates();
    bool ApplyValue(const std::string& uuid, bool isText, double value, const std::string& text);
    void Notify() { cv.notify_all(); }

    std::mutex mtx;
    std::condition_variable cv;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<uint16_t> port{0};
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};

    int connFd = -1;
    eConnPhase phase = eConnPhase::handshake;
    std::string inbuf;
    std::string assembling;
    bool assemblingActive = false;
    bool closeSent = false;

    std::string expectedUser, expectedToken;
    bool refuseLogin = false;
    std::string version = "12.1.5.17";
    std::string rawApiValue;
    std::string structure;
    std::map<std::string, std::pair<bool, std::pair<double, std::string>>> valueOverrides;
    std::vector<xStateValue> states;
    std::map<std::string, size_t> stateIndex;
    std::map<std::string, std::string> globalStates;
    eRefusal refusal = eRefusal::none;
    int refusalCount = 0;
    size_t frameSize = 0;
    bool binStatusTextAnswer = false;
    std::string entries = "[]";
    std::set<std::string> withheld;
    std::set<std::string> unanswered;
    uint8_t textOpcode = 1;
    uint8_t tableOpcode = 2;
    std::function<void(const std::string&)> lineSink;

    int handshakes = 0;
    int connections = 0;
    std::string lastRequest;
    std::vector<xReceivedCommand> commands;
    int clientCloseFrames = 0;
    int protocolErrors = 0;
};

}  // namespace zk::tools
