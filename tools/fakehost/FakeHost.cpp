/*
 * Plays the host's side of a framed protocol over a Unix or TCP socket and checks the form of what
 * the other side sends. ConnectWith retries until it has a socket, then starts one reader thread,
 * which cuts the stream into frames, records violations and queues the frames for the WaitFor
 * family. mtx guards the queue, the violations, the closed flag and the reading pace, and cv wakes
 * waiters and a paused reader. sendMtx keeps the bytes of one send together, and sinkMtx lets one
 * event at a time reach the sink. Close ends the reader and has to come before the next
 * connection, which ConnectWith sees to.
 */
#include "tools/fakehost/FakeHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zk::tools {

namespace {
// Layout: bytes 0 and 1 magic, 2 the type, 3 zero, 4 to 7 the payload length in little-endian
// order, 8 to 11 zero.
constexpr size_t kHeader = 12;
// Far above anything the plugin sends; only guards the tool's own memory.
constexpr uint32_t kReadCap = 256u * 1024u * 1024u;

// Turns both a parse error and an exception into false, so that bad input cannot end the reader
// thread with an uncaught exception.
bool ParseNoThrow(const std::string& text, picojson::value& out) {
    try {
        std::string err = picojson::parse(out, text);
        return err.empty();
    } catch (...) {
        return false;
    }
}
}  // namespace

// Gives "" for everything without a text "cmd", including log frames, whose json is never filled
// in.
std::string CFakeHost::Frame::Cmd() const {
    if (!json.is<picojson::object>()) return "";
    const auto& o = json.get<picojson::object>();
    auto it = o.find("cmd");
    return (it != o.end() && it->second.is<std::string>()) ? it->second.get<std::string>() : "";
}

CFakeHost::CFakeHost() = default;

CFakeHost::~CFakeHost() { Close(); }

void CFakeHost::SetEventSink(EventSink s) {
    std::lock_guard<std::mutex> lock(sinkMtx);
    sink = std::move(s);
}

// The sink runs with sinkMtx held, on the reader thread or on a sending one. It must not call
// SetEventSink or SendFrame, which would lock the same mutex again. Kinds: '<' received, '>' about
// to be sent, '!' violation, '=' connection ended.
void CFakeHost::Emit(char kind, const Frame& frame, const std::string& note) {
    std::lock_guard<std::mutex> lock(sinkMtx);
    if (sink) sink(kind, frame, note);
}

// attempt returns a connected socket, which this object then owns, or a negative number. It runs
// at least once, even with a timeout of 0, and then every 10 ms or so until the deadline.
bool CFakeHost::ConnectWith(const std::function<int()>& attempt, ms timeout) {
    // Joins the reader of an earlier connection; assigning a new thread over one that is still
    // joinable would terminate the program.
    Close();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int s = attempt();
        if (s >= 0) {
            fd = s;
            StartReader();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(ms(10));
    }
}

bool CFakeHost::Connect(const std::string& path, ms timeout) {
    return ConnectWith(
        [&path]() -> int {
            sockaddr_un addr{};
            // The path needs room for its closing NUL. One that is too long fails at every
            // attempt, so Connect returns false only after the timeout.
            if (path.size() >= sizeof addr.sun_path) return -1;
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return -1;
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
            ::close(s);
            return -1;
        },
        timeout);
}

bool CFakeHost::ConnectTcp(uint16_t port, ms timeout) {
    return ConnectWith(
        [port]() -> int {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return -1;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
            ::close(s);
            return -1;
        },
        timeout);
}

void CFakeHost::StartReader() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Frames of the last connection are dropped, while recorded violations stay. closed must
        // be false before the thread starts, or its first ReadExact would give up at once.
        frames.clear();
        closed = false;
    }
    reader = std::thread([this] { ReaderLoop(); });
}

void CFakeHost::Close() {
    // The order matters: shutdown wakes a reader blocked in recv, closed with notify_all wakes a
    // paused one, and the descriptor is closed only after the join, so its number cannot be reused
    // while the reader still holds it. Must not be called on the reader thread, for example from
    // the sink, as a thread cannot join itself.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> lock(mtx);
        closed = true;
    }
    cv.notify_all();
    if (reader.joinable()) reader.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool CFakeHost::IsConnected() const {
    std::lock_guard<std::mutex> lock(mtx);
    // Both tests are needed: when the other side hangs up, closed is set but fd stays open until
    // Close.
    return fd >= 0 && !closed;
}

bool CFakeHost::ReadExact(char* buffer, size_t size) {
    size_t have = 0;
    while (have < size) {
        size_t chunk = size - have;
        {
            std::unique_lock<std::mutex> lock(mtx);
            // Checked before each recv, so a pause does not interrupt a recv already under way.
            cv.wait(lock, [this] { return !paused || closed; });
            if (closed) return false;
            // A readChunk of 0 means no limit. With 5, the 12-byte header takes at least three
            // reads, of 5, 5 and 2 bytes, each followed by the delay.
            if (readChunk && chunk > readChunk) chunk = readChunk;
        }
        // Called without the lock, so waiting for data does not block WaitFor, PauseReading or
        // Close.
        ssize_t n = ::recv(fd, buffer + have, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // An end of stream inside a frame counts like an error: the part already read is
        // discarded.
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
        std::chrono::microseconds delay;
        {
            std::lock_guard<std::mutex> lock(mtx);
            delay = readDelay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    return true;
}

void CFakeHost::ReaderLoop() {
    for (;;) {
        unsigned char hdr[kHeader];
        if (!ReadExact(reinterpret_cast<char*>(hdr), kHeader)) break;
        uint32_t length = static_cast<uint32_t>(hdr[4]) | (static_cast<uint32_t>(hdr[5]) << 8) |
                          (static_cast<uint32_t>(hdr[6]) << 16) | (static_cast<uint32_t>(hdr[7]) << 24);
        // Without reading the payload the start of the next frame cannot be found, so reading ends
        // here.
        if (length > kReadCap) {
            AddViolation("payload length " + std::to_string(length) + " beyond what the tool reads");
            break;
        }
        std::string payload(length, '\0');
        if (length && !ReadExact(payload.data(), length)) break;
        // Violations are recorded before the frame is queued, so whoever gets a frame from WaitFor
        // already finds its faults in Violations().
        for (const auto& v : CheckFrame(hdr, payload)) AddViolation(v);
        Frame f;
        f.type = hdr[2];
        f.text = payload.substr(0, payload.find('\0'));
        if (f.type == 0) ParseNoThrow(f.text, f.json);
        // Runs before the frame is queued and outside mtx: the sink sees a frame before any waiter
        // does, and may itself call functions that lock mtx.
        Emit('<', f, "");
        {
            std::lock_guard<std::mutex> lock(mtx);
            frames.push_back(std::move(f));
        }
        cv.notify_all();
    }
    bool wasOpen;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // closed is already set if Close got here first; in that case no '=' event is sent.
        wasOpen = !closed;
        closed = true;
    }
    cv.notify_all();
    if (wasOpen) Emit('=', Frame{}, "");
}

void CFakeHost::AddViolation(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        violations.push_back(text);
    }
    Emit('!', Frame{}, text);
}

// picojson writes "/" as "\/", and this takes the backslash away again. Escapes are copied as
// pairs, so in "\\" the second backslash is not mistaken for the start of a new escape.
std::string CFakeHost::Canonical(const picojson::value& value) {
    std::string s = value.serialize();
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            if (s[i + 1] == '/') {
                out += '/';
            } else {
                out += s[i];
                out += s[i + 1];
            }
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Collects all the faults it can find rather than stopping at the first, and returns early only
// where the remaining checks have nothing to work on.
std::vector<std::string> CFakeHost::CheckFrame(const unsigned char header[12], const std::string& payload) {
    std::vector<std::string> v;
    if (header[0] != 0xED || header[1] != 0xFE) v.push_back("wrong magic");
    if (header[2] > 1) v.push_back("frame type " + std::to_string(header[2]));
    if (header[3] || header[8] || header[9] || header[10] || header[11]) v.push_back("reserved byte not 0");
    if (payload.empty()) {
        v.push_back("payload length 0");
        return v;
    }
    size_t nul = payload.find('\0');
    if (nul == std::string::npos) {
        v.push_back("payload without NUL");
    } else if (nul != payload.size() - 1) {
        v.push_back("NUL inside the payload");
    }
    if (header[2] != 0) return v;
    std::string text = payload.substr(0, nul);
    picojson::value json;
    if (!ParseNoThrow(text, json)) {
        v.push_back("command is not JSON: " + text);
        return v;
    }
    if (!json.is<picojson::object>()) {
        v.push_back("command is not an object: " + text);
        return v;
    }
    const auto& o = json.get<picojson::object>();
    auto cmd = o.find("cmd");
    if (cmd == o.end() || !cmd->second.is<std::string>())
        v.push_back("command without text \"cmd\": " + text);
    auto msg = o.find("msg");
    // A command without "msg" is fine, but an empty object is reported: a command with nothing to
    // say has to leave the key out.
    if (msg != o.end() &&
        (!msg->second.is<picojson::object>() || msg->second.get<picojson::object>().empty()))
        v.push_back("\"msg\" present but not a non-empty object: " + text);
    std::string canonical = Canonical(json);
    // Compared byte by byte with picojson's own output, which has sorted keys and no white space.
    // So "msg" before "cmd" or a blank after a colon is reported although the JSON is valid.
    if (canonical != text) v.push_back("not in the canonical form: " + text + " expected " + canonical);
    return v;
}

std::string CFakeHost::EncodeFrame(const std::string& payload, uint8_t type) {
    // The length counts the closing NUL: a payload of 2 bytes gives length 3 and a frame of 15
    // bytes.
    uint32_t length = static_cast<uint32_t>(payload.size() + 1);
    std::string f(kHeader, '\0');
    f[0] = static_cast<char>(0xED);
    f[1] = static_cast<char>(0xFE);
    f[2] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    f += payload;
    f += '\0';
    return f;
}

bool CFakeHost::WriteBytes(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a closed connection return an error here; otherwise SIGPIPE would by
        // default end the process. send may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CFakeHost::SendRaw(const std::string& bytes, size_t chunkSize, ms gap) {
    // Held over all chunks and the gaps between them, so another thread's frame cannot land in the
    // middle of this one.
    std::lock_guard<std::mutex> lock(sendMtx);
    if (fd < 0) return false;
    // 0 means all in one piece. Otherwise 30 bytes in chunks of 12 go out as 12, 12 and 6, with
    // two gaps.
    if (chunkSize == 0) chunkSize = bytes.size();
    for (size_t off = 0; off < bytes.size(); off += chunkSize) {
        if (off && gap.count() > 0) std::this_thread::sleep_for(gap);
        size_t n = std::min(chunkSize, bytes.size() - off);
        if (!WriteBytes(bytes.data() + off, n)) return false;
    }
    return true;
}

bool CFakeHost::SendFrame(const std::string& payload, uint8_t type) {
    Frame f;
    f.type = type;
    f.text = payload;
    // Reported before sending, so the event appears even if the send then fails, and an answer
    // cannot be reported ahead of it.
    Emit('>', f, "");
    return SendRaw(EncodeFrame(payload, type));
}

bool CFakeHost::Send(const std::string& cmd, const picojson::value& msg) {
    picojson::object o;
    o["cmd"] = picojson::value(cmd);
    // A null msg leaves the key out entirely.
    if (!msg.is<picojson::null>()) o["msg"] = msg;
    return SendFrame(picojson::value(o).serialize());
}

bool CFakeHost::SendInit(const picojson::value& msg) { return Send("init", msg); }

bool CFakeHost::SendInitFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    picojson::value msg;
    if (!ParseNoThrow(ss.str(), msg) || !msg.is<picojson::object>()) return false;
    return SendInit(msg);
}

uint32_t CFakeHost::SendWebservice(const std::string& name, std::optional<std::string> post,
                                   std::optional<std::string> user, std::optional<bool> isExtern) {
    uint32_t id;
    {
        // The lock covers only the counter and is released before Send, because SendRaw locks
        // sendMtx again and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(sendMtx);
        id = nextWebserviceId++;
    }
    picojson::object m;
    m["id"] = picojson::value(static_cast<double>(id));
    m["cmd"] = picojson::value(name);
    if (user) m["user"] = picojson::value(*user);
    if (post) m["post"] = picojson::value(*post);
    if (isExtern) m["extern"] = picojson::value(*isExtern);
    // 0 tells the caller that sending failed; the number taken is used up all the same.
    return Send("webservice", picojson::value(m)) ? id : 0;
}

std::optional<CFakeHost::Frame> CFakeHost::WaitFor(const std::function<bool(const Frame&)>& match,
                                                   ms timeout) {
    std::unique_lock<std::mutex> lock(mtx);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    for (;;) {
        // seen counts the frames already refused, so each wakeup tests only new ones. Frames that
        // do not match stay queued in order for later calls. match runs with mtx held and must not
        // call functions that lock it.
        for (; seen < frames.size(); ++seen) {
            if (match(frames[seen])) {
                Frame f = std::move(frames[seen]);
                frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(seen));
                return f;
            }
        }
        // Tested after the queue, so frames that arrived before the connection ended can still be
        // fetched.
        if (closed) return std::nullopt;
        // If frames came in just as the time ran out, seen is behind the queue size and they get
        // one more pass.
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout && seen == frames.size())
            return std::nullopt;
    }
}

std::optional<CFakeHost::Frame> CFakeHost::Next(ms timeout) {
    return WaitFor([](const Frame&) { return true; }, timeout);
}

std::optional<CFakeHost::Frame> CFakeHost::WaitForCmd(const std::string& cmd, ms timeout) {
    return WaitFor([&cmd](const Frame& f) { return f.type == 0 && f.Cmd() == cmd; }, timeout);
}

std::optional<CFakeHost::Frame> CFakeHost::WaitForLog(const std::string& text, ms timeout) {
    return WaitFor([&text](const Frame& f) { return f.type == 1 && f.text == text; }, timeout);
}

bool CFakeHost::WaitClosed(ms timeout) {
    std::unique_lock<std::mutex> lock(mtx);
    return cv.wait_for(lock, timeout, [this] { return closed; });
}

// Sends a keepalive and collects every frame up to its answer, including those queued before the
// call. Relies on the other side answering in order. On a timeout the frames collected so far are
// lost.
std::optional<std::vector<CFakeHost::Frame>> CFakeHost::Fence(ms timeout) {
    if (!Send("keepalive")) return std::nullopt;
    std::vector<Frame> before;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each wait gets only the time that is left, so a steady flow of frames cannot stretch the
        // total beyond timeout.
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = Next(left);
        if (!f) return std::nullopt;
        if (f->type == 0 && f->text == "{\"cmd\":\"keepalive\"}") return before;
        before.push_back(std::move(*f));
    }
}

void CFakeHost::PauseReading() {
    std::lock_guard<std::mutex> lock(mtx);
    paused = true;
}

void CFakeHost::ResumeReading() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        paused = false;
    }
    // Wakes the reader waiting in ReadExact, which would otherwise sleep on after paused is
    // cleared.
    cv.notify_all();
}

void CFakeHost::SetReadPace(size_t chunkBytes, std::chrono::microseconds delay) {
    // ReadExact reads both values anew for each chunk, so a change also takes effect in the middle
    // of a frame.
    std::lock_guard<std::mutex> lock(mtx);
    readChunk = chunkBytes;
    readDelay = delay;
}

std::vector<std::string> CFakeHost::Violations() const {
    std::lock_guard<std::mutex> lock(mtx);
    return violations;
}

}  // namespace zk::tools
