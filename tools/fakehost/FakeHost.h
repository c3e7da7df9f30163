#pragma once
// A stand-in for the controller's plugin host: connects to the plugin's
// socket as the real host does and speaks the same framed JSON. It has its
// own frame codec and uses picojson directly, so a fault in the plugin's
// routines cannot hide on both sides. Every frame it receives goes through a
// strict checker; tests end by asserting that Violations() is empty.
#include <picojson.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zk::tools {

class CFakeHost {
public:
    using ms = std::chrono::milliseconds;

    struct Frame {
        uint8_t type = 0;         // 0 JSON command, 1 log text
        std::string text;         // payload without its NUL
        picojson::value json;     // parsed command (null for a log or bad JSON)
        std::string Cmd() const;  // the command's "cmd", "" when none
    };

    // What the tool prints: '<' a received frame, '>' a sent one,
    // '!' a violation, '=' the plugin closed.
    using EventSink = std::function<void(char kind, const Frame& frame, const std::string& note)>;

    CFakeHost();
    ~CFakeHost();
    CFakeHost(const CFakeHost&) = delete;
    CFakeHost& operator=(const CFakeHost&) = delete;

    // Retries while the socket is missing or refuses: the plugin re-creates
    // it at every listening phase.
    bool Connect(const std::string& path, ms timeout = ms(10000));
    bool ConnectTcp(uint16_t port, ms timeout = ms(10000));
    void Close();
    bool IsConnected() const;

    void SetEventSink(EventSink sink);

    // Sending. Every function returns false when the write failed.
    bool Send(const std::string& cmd, const picojson::value& msg = picojson::value());
    bool SendInit(const picojson::value& msg);
    bool SendInitFile(const std::string& path);
    // {"cmd":"webservice","msg":{"cmd":name,"id":n,...}}; returns the id
    // (counting up from 1), 0 when the write failed.
    uint32_t SendWebservice(const std::string& name, std::optional<std::string> post = std::nullopt,
                            std::optional<std::string> user = std::nullopt,
                            std::optional<bool> isExtern = std::nullopt);
    // A correct header, the payload and one NUL.
    bool SendFrame(const std::string& payload, uint8_t type = 0);
    // Bytes exactly as given, in writes of `chunkSize` (0: one write) with
    // `gap` between them.
    bool SendRaw(const std::string& bytes, size_t chunkSize = 0, ms gap = ms(0));

    // Receiving. Frames wait in a queue until taken.
    std::optional<Frame> Next(ms timeout = ms(5000));
    // The first frame that matches; the frames before it stay queued.
    std::optional<Frame> WaitFor(const std::function<bool(const Frame&)>& match, ms timeout = ms(5000));
    std::optional<Frame> WaitForCmd(const std::string& cmd, ms timeout = ms(5000));
    std::optional<Frame> WaitForLog(const std::string& text, ms timeout = ms(5000));
    // True once the plugin closed the connection (end-of-file).
    bool WaitClosed(ms timeout = ms(5000));
    // Sends a keepalive and returns the frames that arrived before its
    // answer; nullopt when no answer came. Shows that nothing else happened.
    std::optional<std::vector<Frame>> Fence(ms timeout = ms(5000));

    // Acting as a stalled or slow host.
    void PauseReading();
    void ResumeReading();
    void SetReadPace(size_t chunkBytes, std::chrono::microseconds delay);

    std::vector<std::string> Violations() const;

    // The checker on one received frame (header and payload bytes).
    static std::vector<std::string> CheckFrame(const unsigned char header[12], const std::string& payload);
    // picojson's compact form with "\/" turned back into "/".
    static std::string Canonical(const picojson::value& value);
    static std::string EncodeFrame(const std::string& payload, uint8_t type);

private:
    bool ConnectWith(const std::function<int()>& attempt, ms timeout);
    void StartReader();
    void ReaderLoop();
    bool ReadExact(char* buffer, size_t size);
    bool WriteBytes(const char* data, size_t size);
    void Emit(char kind, const Frame& frame, const std::string& note);
    void AddViolation(const std::string& text);

    int fd = -1;
    std::thread reader;
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<Frame> frames;
    std::vector<std::string> violations;
    bool closed = false;
    bool paused = false;
    size_t readChunk = 0;
    std::chrono::microseconds readDelay{0};
    std::mutex sendMtx;
    uint32_t nextWebserviceId = 1;
    std::mutex sinkMtx;
    EventSink sink;
};

}  // namespace zk::tools
