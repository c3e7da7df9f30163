/*
 * Plays the controller's side of the websocket protocol on a loopback port, for one client at a
 * time. One thread runs poll, accepts, reads, takes the handshake and the frames apart and answers
 * commands by a fixed script. Other threads set the scripted data, push messages, and wait for or
 * read what was observed. One mutex guards the shared state and keeps whole messages apart on the
 * socket; the condition variable wakes the waiters. Setters work before and after Start; pushes
 * need an open connection.
 */
#include "FakeController.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <picojson.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "WireEncoding.h"

namespace zk::tools {

namespace {
// A request that grows past this without its closing blank line is answered with 400.
constexpr size_t kMaxHandshake = 16 * 1024;
// Upper limit for the payload length a client frame may announce, checked before the payload is
// waited for.
constexpr uint64_t kMaxFrame = 64ull * 1024 * 1024;
const char* const kGlobalStateNames[] = {"sunrise",       "sunset",     "favColors",    "quenboxTime",
                                         "notifications", "liveSearch", "modifications"};

// Touches ASCII letters only and does not depend on the locale, which is enough for header names.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Also drops a trailing CR, because getline splits at LF and leaves it on each header line: "
// 13\r" becomes "13".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// picojson reports bad syntax as text but throws on numbers beyond a double, so both ways are
// turned into false.
bool ParseJsonText(const std::string& text, picojson::value& out) {
    try {
        std::string err = picojson::parse(out, text);
        return err.empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::string ReadFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    // Tells whether the file opened. An empty file also returns an empty string, so the text alone
    // cannot show a failure.
    ok = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    // A string shorter than the prefix compares unequal, and an empty prefix matches everything.
    return s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

CFakeController::CFakeController() = default;

// Needed because destroying a std::thread that is still joinable ends the process.
CFakeController::~CFakeController() { Stop(); }

// Port 0 lets the system pick a free one; `port` then holds the real number. While the fake is
// running, a further call returns true and ignores the wanted port.
bool CFakeController::Start(uint16_t wantedPort) {
    if (running.load()) return true;
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return false;
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wantedPort);
    socklen_t alen = sizeof addr;
    // The pipe comes last, so a failure at any step leaves only the listening socket to close. Its
    // ends are non-blocking because Run reads until nothing is left and would otherwise hang
    // there.
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd, 8) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
        ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    port.store(ntohs(addr.sin_port));
    // Set before the thread starts, since Run leaves its loop as soon as it reads false.
    running.store(true);
    thread = std::thread(&CFakeController::Run, this);
    return true;
}

void CFakeController::Stop() {
    // The exchange lets one caller through; a second Stop, or the destructor after Stop, does
    // nothing.
    if (!running.exchange(false)) return;
    // The byte wakes poll at once instead of after its timeout.
    char c = 'q';
    (void)!::write(wakePipe[1], &c, 1);
    // Joined without holding the mutex, which the thread may need to finish its round. The
    // descriptors are closed only afterwards, because the thread uses them without a lock.
    if (thread.joinable()) thread.join();
    {
        std::lock_guard<std::mutex> lock(mtx);
        CloseConnection();
    }
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    listenFd = wakePipe[0] = wakePipe[1] = -1;
}

// ---------------------------------------------------------------- settings

void CFakeController::SetCredentials(const std::string& user, const std::string& token) {
    std::lock_guard<std::mutex> lock(mtx);
    expectedUser = user;
    expectedToken = token;
}
void CFakeController::SetRefuseLogin(bool refuse) {
    std::lock_guard<std::mutex> lock(mtx);
    refuseLogin = refuse;
}
void CFakeController::SetVersion(const std::string& v) {
    std::lock_guard<std::mutex> lock(mtx);
    version = v;
}
void CFakeController::SetRawApiValue(const std::string& value) {
    std::lock_guard<std::mutex> lock(mtx);
    rawApiValue = value;
}
void CFakeController::SetStructure(const std::string& text) {
    std::lock_guard<std::mutex> lock(mtx);
    structure = text;
    // Values set earlier are not lost: they are kept by uuid and laid over the new states.
    RebuildStates();
}
bool CFakeController::LoadStructureFile(const std::string& path) {
    bool ok = false;
    std::string text = ReadFile(path, ok);
    if (ok) SetStructure(text);
    return ok;
}
bool CFakeController::SetValuesJson(const std::string& json) {
    picojson::value v;
    // Anything but an object is refused before a value changes. Within an object, numbers and
    // texts are taken and other kinds are skipped without affecting the result.
    if (!ParseJsonText(json, v) || !v.is<picojson::object>()) return false;
    std::lock_guard<std::mutex> lock(mtx);
    for (const auto& [uuid, val] : v.get<picojson::object>()) {
        if (val.is<double>())
            ApplyValue(uuid, false, val.get<double>(), std::string());
        else if (val.is<std::string>())
            ApplyValue(uuid, true, 0, val.get<std::string>());
    }
    return true;
}
bool CFakeController::LoadValuesFile(const std::string& path) {
    bool ok = false;
    std::string text = ReadFile(path, ok);
    return ok && SetValuesJson(text);
}
void CFakeController::RefuseHandshakes(eRefusal kind, int count) {
    std::lock_guard<std::mutex> lock(mtx);
    refusal = kind;
    // A positive count is used up by one per refused handshake, a negative one refuses without
    // end, 0 refuses none.
    refusalCount = count;
}
void CFakeController::SetFrameSize(size_t bytes) {
    std::lock_guard<std::mutex> lock(mtx);
    frameSize = bytes;
}
void CFakeController::SetBinStatusTextAnswer(bool on) {
    std::lock_guard<std::mutex> lock(mtx);
    binStatusTextAnswer = on;
}
void CFakeController::WithholdValue(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mtx);
    // The state stays out of the tables until PushValue or PushText sends it.
    withheld.insert(uuid);
}
void CFakeController::SetEntries(const std::string& entriesJson) {
    std::lock_guard<std::mutex> lock(mtx);
    entries = entriesJson;
}
void CFakeController::SetPayloadOpcodes(uint8_t textAnswers, uint8_t tables) {
    std::lock_guard<std::mutex> lock(mtx);
    textOpcode = textAnswers;
    tableOpcode = tables;
}
void CFakeController::SetUnanswered(const std::string& prefix, bool on) {
    std::lock_guard<std::mutex> lock(mtx);
    if (on)
        unanswered.insert(prefix);
    else
        unanswered.erase(prefix);
}
void CFakeController::SetLineSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mtx);
    // The sink is called on the fake's thread with the mutex held, so it must not call a method
    // here that locks, or it would deadlock.
    lineSink = std::move(sink);
}

// ------------------------------------------------------------------ states

void CFakeController::RebuildStates() {
    // The caller holds the mutex. Everything is emptied first, so a structure that does not parse
    // leaves no states at all.
    states.clear();
    stateIndex.clear();
    globalStates.clear();
    picojson::value root;
    if (!ParseJsonText(structure, root) || !root.is<picojson::object>()) return;
    const auto& obj = root.get<picojson::object>();
    auto add = [this](const picojson::value& v) {
        if (!v.is<std::string>()) return;
        const std::string& uuid = v.get<std::string>();
        // Several controls may name the same state; it gets one entry, at the place where it was
        // first found.
        if (stateIndex.count(uuid)) return;
        // The size before the push is the index of the new entry: 0 for the first, 1 for the
        // second.
        stateIndex[uuid] = states.size();
        states.push_back(xStateValue{uuid, false, 0, std::string()});
    };
    // Both lists have the same shape, objects by uuid with a "states" object inside.
    for (const char* list : {"controls", "messageCenter"}) {
        auto it = obj.find(list);
        if (it == obj.end() || !it->second.is<picojson::object>()) continue;
        for (const auto& [uuid, control] : it->second.get<picojson::object>()) {
            (void)uuid;
            if (!control.is<picojson::object>()) continue;
            const auto& c = control.get<picojson::object>();
            auto s = c.find("states");
            if (s == c.end() || !s->second.is<picojson::object>()) continue;
            for (const auto& [name, v] : s->second.get<picojson::object>()) {
                (void)name;
                add(v);
            }
        }
    }
    auto g = obj.find("globalStates");
    if (g != obj.end() && g->second.is<picojson::object>()) {
        // Global states join the common list, so the tables carry them, and are also kept by name
        // for GlobalStateUuid.
        for (const auto& [name, v] : g->second.get<picojson::object>()) {
            add(v);
            if (v.is<std::string>()) globalStates[name] = v.get<std::string>();
        }
    }
    // Lays remembered values over the fresh zeros. One whose uuid is missing from this structure
    // stays remembered and can apply to a later one.
    for (const auto& [uuid, ov] : valueOverrides) {
        auto it = stateIndex.find(uuid);
        if (it == stateIndex.end()) continue;
        xStateValue& st = states[it->second];
        st.isText = ov.first;
        st.value = ov.second.first;
        st.text = ov.second.second;
    }
}

bool CFakeController::ApplyValue(const std::string& uuid, bool isText, double value,
                                 const std::string& text) {
    // Stored even for an unknown uuid, so values may be set before the structure is. The result
    // only tells whether the current structure has the state.
    valueOverrides[uuid] = {isText, {value, text}};
    auto it = stateIndex.find(uuid);
    if (it == stateIndex.end()) return false;
    xStateValue& st = states[it->second];
    st.isText = isText;
    st.value = value;
    st.text = text;
    return true;
}

bool CFakeController::SetValue(const std::string& uuid, double value) {
    std::lock_guard<std::mutex> lock(mtx);
    return ApplyValue(uuid, false, value, std::string());
}

bool CFakeController::SetText(const std::string& uuid, const std::string& text) {
    std::lock_guard<std::mutex> lock(mtx);
    return ApplyValue(uuid, true, 0, text);
}

std::string CFakeController::GlobalStateUuid(const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = globalStates.find(name);
    return it == globalStates.end() ? std::string() : it->second;
}

// ------------------------------------------------------------------ pushes

bool CFakeController::PushValue(const std::string& uuid, double value) {
    std::lock_guard<std::mutex> lock(mtx);
    // Remembered even when nothing can be sent, so the next tables carry it. False from here means
    // not sent, not that the value was dropped. A uuid missing from the structure is pushed all
    // the same.
    ApplyValue(uuid, false, value, std::string());
    withheld.erase(uuid);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return SendPayloadLocked(2, EncodeValueTable({{uuid, value}}), tableOpcode, frameSize);
}

bool CFakeController::PushText(const std::string& uuid, const std::string& text) {
    std::lock_guard<std::mutex> lock(mtx);
    ApplyValue(uuid, true, 0, text);
    withheld.erase(uuid);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return SendPayloadLocked(3, EncodeTextTable({{uuid, text}}), tableOpcode, frameSize);
}

bool CFakeController::PushOutOfService() { return SendHeaderOnly(5, 0); }

bool CFakeController::PushClose() {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    // Noted so that the client's answering close frame is not answered with another one.
    closeSent = true;
    // The two bytes are 0x03E8, the websocket status 1000 for a normal close, high byte first.
    return WriteAll(EncodeFrame(8, true, std::string("\x03\xe8", 2)));
}

bool CFakeController::PushDrop() {
    std::lock_guard<std::mutex> lock(mtx);
    // Works during the handshake too, unlike the other pushes, which need an open connection.
    if (connFd < 0) return false;
    // The fake's thread sees the end of input and closes the descriptor, so
    // that no other thread ever closes it.
    ::shutdown(connFd, SHUT_RDWR);
    return true;
}

bool CFakeController::SendMessage(uint8_t identifier, const std::string& payload, uint8_t opcode) {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return SendPayloadLocked(identifier, payload, opcode, frameSize);
}

bool CFakeController::SendMessageOnConnection(int connection, uint8_t identifier, const std::string& payload,
                                              uint8_t opcode) {
    std::lock_guard<std::mutex> lock(mtx);
    // `connections` is the number of the newest connection, so a late answer meant for an earlier
    // one is not sent to its successor.
    if (connFd < 0 || phase != eConnPhase::open || connections != connection) return false;
    return SendPayloadLocked(identifier, payload, opcode, frameSize);
}

bool CFakeController::SendMessageInFrames(uint8_t identifier, const std::string& payload, uint8_t opcode,
                                          size_t size) {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return SendPayloadLocked(identifier, payload, opcode, size);
}

bool CFakeController::SendHeaderOnly(uint8_t identifier, uint32_t length) {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    // The length is sent as given and no payload follows, so a test can announce bytes that never
    // come.
    return WriteAll(EncodeFrame(2, true, EncodeHeader(identifier, length)));
}

bool CFakeController::SendRawFrame(const std::string& bytes, uint8_t opcode, bool fin) {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return WriteAll(EncodeFrame(opcode, fin, bytes));
}

bool CFakeController::SendRawBytes(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mtx);
    if (connFd < 0 || phase != eConnPhase::open) return false;
    return WriteAll(bytes);
}

bool CFakeController::SendPayloadLocked(uint8_t identifier, const std::string& payload, uint8_t opcode,
                                        size_t size) {
    // The header travels in a binary frame of its own, ahead of the payload. Both go out in one
    // buffer under the caller's lock, so no other message can get between them.
    std::string bytes = EncodeFrame(2, true, EncodeHeader(identifier, static_cast<uint32_t>(payload.size())));
    bytes += EncodeMessageFrames(opcode, payload, size);
    return WriteAll(bytes);
}

bool CFakeController::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part: of 10 bytes it takes 4, the next round offers the other 6.
        // MSG_NOSIGNAL turns a vanished client into an error instead of a signal that would end
        // the process. When the send timeout set in Accept expires, the result is false and part
        // of the bytes may already be out.
        ssize_t n = ::send(connFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// ------------------------------------------------------------ observations

int CFakeController::Handshakes() {
    std::lock_guard<std::mutex> lock(mtx);
    return handshakes;
}
int CFakeController::Connections() {
    std::lock_guard<std::mutex> lock(mtx);
    return connections;
}
bool CFakeController::IsConnected() {
    std::lock_guard<std::mutex> lock(mtx);
    return connFd >= 0 && phase == eConnPhase::open;
}
std::string CFakeController::LastHandshakeRequest() {
    std::lock_guard<std::mutex> lock(mtx);
    return lastRequest;
}
std::vector<xReceivedCommand> CFakeController::Commands() {
    std::lock_guard<std::mutex> lock(mtx);
    return commands;
}
size_t CFakeController::CommandCount() {
    std::lock_guard<std::mutex> lock(mtx);
    return commands.size();
}
int CFakeController::ClientCloseFrames() {
    std::lock_guard<std::mutex> lock(mtx);
    return clientCloseFrames;
}
int CFakeController::ProtocolErrors() {
    std::lock_guard<std::mutex> lock(mtx);
    return protocolErrors;
}

bool CFakeController::WaitForCommand(const std::string& prefix, std::chrono::milliseconds timeout,
                                     xReceivedCommand* out, size_t from) {
    std::unique_lock<std::mutex> lock(mtx);
    const xReceivedCommand* found = nullptr;
    // The condition is checked before the first wait, so a command that has already arrived
    // counts. To wait for a new one, pass an earlier CommandCount() as `from`.
    bool ok = cv.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < commands.size(); ++i)
            if (StartsWith(commands[i].text, prefix)) {
                found = &commands[i];
                return true;
            }
        return false;
    });
    // `found` points into the vector, which cannot grow here because wait_for returns with the
    // lock held.
    if (ok && out) *out = *found;
    return ok;
}

bool CFakeController::WaitForHandshakes(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mtx);
    // Counts complete requests, refused ones included.
    return cv.wait_for(lock, timeout, [&] { return handshakes >= count; });
}

bool CFakeController::WaitForDisconnect(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mtx);
    // True at once if no client is connected, even if there never was one.
    return cv.wait_for(lock, timeout, [&] { return connFd < 0; });
}

// ------------------------------------------------------------- connection

void CFakeController::Emit(const std::string& line) {
    if (lineSink) lineSink(line);
}

void CFakeController::Run() {
    while (running.load()) {
        pollfd fds[3];
        nfds_t n = 0;
        // Slot 0 is the listener, slot 1 the wake pipe, and slot 2 exists only while a client is
        // connected.
        fds[n++] = {listenFd, POLLIN, 0};
        fds[n++] = {wakePipe[0], POLLIN, 0};
        int cfd;
        {
            std::lock_guard<std::mutex> lock(mtx);
            // Copied under the lock, which is then released, so other threads can push while this
            // one sits in poll.
            cfd = connFd;
        }
        if (cfd >= 0) fds[n++] = {cfd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where `running` is read again.
        if (::poll(fds, n, 200) <= 0) continue;
        if (fds[1].revents) {
            char buf[64];
            while (::read(wakePipe[0], buf, sizeof buf) > 0) {}
        }
        if (fds[0].revents & POLLIN) Accept();
        // Only this thread closes the connection, so `cfd` is still ours.
        if (cfd >= 0 && n == 3 && fds[2].revents) ReadConnection();
    }
}

void CFakeController::Accept() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Without this limit a client that stops reading could block a send for good, with the mutex
    // held.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(mtx);
    CloseConnection();  // a new connection replaces the older one
    connFd = fd;
    // The new count doubles as the number of this connection, which recorded commands carry.
    ++connections;
    Notify();
}

// The caller holds the mutex; calling it without a connection is fine. It clears buffered bytes
// and half-assembled messages, so nothing of the old client is read as the next one's input, and
// wakes WaitForDisconnect.
void CFakeController::CloseConnection() {
    if (connFd >= 0) ::close(connFd);
    connFd = -1;
    phase = eConnPhase::handshake;
    inbuf.clear();
    assembling.clear();
    assemblingActive = false;
    closeSent = false;
    Notify();
}

bool CFakeController::ReadConnection() {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mtx);
        fd = connFd;
    }
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> lock(mtx);
    // 0 is the client's end of input, also seen after PushDrop. An interrupted or empty read keeps
    // the connection.
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        CloseConnection();
        return false;
    }
    inbuf.append(buf, size_t(n));
    if (phase == eConnPhase::handshake) ProcessHandshake();
    // Not an else: the first frames may arrive in the same read as the request, and a refused
    // handshake has closed the connection by now.
    if (connFd >= 0 && phase == eConnPhase::open) ProcessFrames();
    return true;
}

void CFakeController::ProcessHandshake() {
    size_t end = inbuf.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (inbuf.size() > kMaxHandshake) {
            ++protocolErrors;
            WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            Emit("handshake refused 400 (too long)");
            CloseConnection();
        }
        return;
    }
    // The 4 keeps the blank line with the request. Bytes behind it stay in the buffer for
    // ProcessFrames.
    std::string request = inbuf.substr(0, end + 4);
    inbuf.erase(0, end + 4);
    // Counted before any check, so that tests can also wait for attempts that get refused.
    ++handshakes;
    lastRequest = request;
    Notify();

    std::istringstream lines(request);
    std::string first, line;
    std::getline(lines, first);
    first = Trim(first);
    std::map<std::string, std::string> headers;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // HTTP header names ignore case, hence the lower-case keys. Only the first colon splits:
        // "Host: box:8080" gives "host" and "box:8080".
        headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    // A missing header reads as an empty string. The reference survives the lookups below, since
    // inserting into a std::map does not move its elements.
    const std::string& key = headers["sec-websocket-key"];
    bool ok = first == "GET /ws/rfc6455 HTTP/1.1" &&
              headers["sec-websocket-protocol"].find("remotecontrol") != std::string::npos &&
              headers["sec-websocket-version"] == "13" && !key.empty();
    std::string number = std::to_string(handshakes);
    if (!ok) {
        ++protocolErrors;
        WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        Emit("handshake " + number + " refused 400");
        CloseConnection();
        return;
    }
    // Scripted refusals apply to well-formed requests only, so a malformed one does not use up the
    // count.
    if (refusal != eRefusal::none && refusalCount != 0) {
        if (refusalCount > 0) --refusalCount;
        if (refusal == eRefusal::unavailable503) {
            WriteAll("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            Emit("handshake " + number + " refused 503");
        } else if (refusal == eRefusal::notFound404) {
            WriteAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            Emit("handshake " + number + " refused 404");
        } else {
            // No answer is written here; the client just sees the connection end.
            Emit("handshake " + number + " closed");
        }
        CloseConnection();
        return;
    }
    WriteAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebsocketAcceptFor(key) + "\r\nSec-WebSocket-Protocol: remotecontrol\r\n\r\n");
    // Pushes from other threads are let through from here on. As the lock is held throughout, none
    // can get ahead of the 101 answer.
    phase = eConnPhase::open;
    Emit("handshake " + number + " accepted");
    Notify();
}

void CFakeController::ProcessFrames() {
    // One read may bring several frames or part of one. Whole frames are taken off the front; an
    // incomplete one stays in the buffer until more bytes arrive.
    while (connFd >= 0 && inbuf.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(inbuf.data());
        bool fin = p[0] & 0x80;
        uint8_t opcode = p[0] & 0x0F;
        bool masked = p[1] & 0x80;
        uint64_t len = p[1] & 0x7F;
        size_t pos = 2;
        if (len == 126) {
            if (inbuf.size() < 4) return;
            // Length 126 means that two more bytes hold it, high byte first: 01 00 is 256. 127
            // means eight bytes.
            len = (uint64_t(p[2]) << 8) | p[3];
            pos = 4;
        } else if (len == 127) {
            if (inbuf.size() < 10) return;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            pos = 10;
        }
        // The websocket standard requires clients to mask their frames. Checking the length before
        // waiting for the payload also keeps the sum below from overflowing.
        if (!masked || len > kMaxFrame) {
            ++protocolErrors;
            Emit(masked ? "protocol error: frame too long" : "protocol error: unmasked frame");
            CloseConnection();
            return;
        }
        // The 4 is the mask key: a payload of 5 needs 2 + 4 + 5 = 11 bytes.
        if (inbuf.size() < pos + 4 + len) return;
        std::string payload = inbuf.substr(pos + 4, size_t(len));
        // The key's four bytes repeat over the payload. They are read from the buffer, so the
        // erase has to come after.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ inbuf[pos + (i & 3)]);
        inbuf.erase(0, pos + 4 + size_t(len));

        switch (opcode) {
            case 0:
                // A continuation without a started message is ignored.
                if (!assemblingActive) break;
                assembling += payload;
                if (fin) {
                    assemblingActive = false;
                    std::string message = std::move(assembling);
                    // A moved-from string has no defined content, so it is emptied before the next
                    // message.
                    assembling.clear();
                    HandleCommand(message);
                }
                break;
            case 1:
            case 2:
                // Text and binary frames are treated alike. A first part without the end bit
                // replaces any unfinished message.
                if (fin) {
                    HandleCommand(payload);
                } else {
                    assembling = payload;
                    assemblingActive = true;
                }
                break;
            case 8:
                ++clientCloseFrames;
                Emit("close frame from client");
                // Returns only the status code, the first two bytes, without the reason text; an
                // empty close is answered with an empty one.
                if (!closeSent) WriteAll(EncodeFrame(8, true, payload.substr(0, 2)));
                CloseConnection();
                return;
            // A ping is answered by a pong with the same payload, as the standard asks.
            case 9: WriteAll(EncodeFrame(10, true, payload)); break;
            case 10: break;
            default:
                ++protocolErrors;
                Emit("protocol error: opcode " + std::to_string(opcode));
                CloseConnection();
                return;
        }
    }
}

// ----------------------------------------------------------------- script

void CFakeController::HandleCommand(const std::string& text) {
    // Recorded before the script decides, so commands left unanswered still show up for
    // WaitForCommand.
    commands.push_back(xReceivedCommand{text, connections, std::chrono::steady_clock::now()});
    Notify();
    for (const std::string& prefix : unanswered)
        if (StartsWith(text, prefix)) {
            Emit("command " + std::to_string(connections) + " left unanswered");
            return;
        }
    const std::string login = "authwithtoken/";
    if (StartsWith(text, login)) {
        size_t slash = text.find('/', login.size());
        std::string user = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        Emit("command " + std::to_string(connections) + " " + login + "***/" + user);
        HandleLogin(text);
        return;
    }
    Emit("command " + std::to_string(connections) + " " + text);
    if (text == "jdev/cfg/api") {
        // The default value is itself a text with single quotes, wrapped as a JSON string in the
        // answer.
        std::string value = rawApiValue.empty() ? "{'snr':'AA','version':'" + version + "'}" : rawApiValue;
        SendPayloadLocked(
            0, "{\"ZQ\":{\"control\":\"dev/cfg/api\",\"value\":" + JsonQuote(value) + ",\"Code\":\"200\"}}",
            textOpcode, frameSize);
    } else if (text == "data/ZekAPP3.json") {
        SendPayloadLocked(1, structure, textOpcode, frameSize);
    } else if (text == "jdev/sps/enablebinstatusupdate") {
        if (binStatusTextAnswer)
            SendPayloadLocked(
                0,
                "{\"ZQ\":{\"control\":\"dev/sps/enablebinstatusupdate\",\"value\":\"1\",\"Code\":\"200\"}}",
                textOpcode, frameSize);
        // The tables follow whether or not the text answer was sent, and come after it if it was.
        SendTables();
    } else if (text == "keepalive") {
        // The answer is a header with length 0, without a payload.
        WriteAll(EncodeFrame(2, true, EncodeHeader(6, 0)));
    } else if (StartsWith(text, "jdev/sps/io/")) {
        const std::string suffix = "/getEntries";
        if (text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // The entries become an object that is then quoted as a text, so the client has to
            // parse twice. The control is the command without its leading j:
            // "jdev/sps/io/x/getEntries" gives "dev/sps/io/x/getEntries".
            std::string value = "{\"entries\":" + entries + "}";
            SendPayloadLocked(0,
                              "{\"ZQ\":{\"control\":" + JsonQuote(text.substr(1)) +
                                  ",\"value\":" + JsonQuote(value) + ",\"Code\":\"200\"}}",
                              textOpcode, frameSize);
        }
    }
}

void CFakeController::HandleLogin(const std::string& text) {
    std::string rest = text.substr(std::string("authwithtoken/").size());
    // The first slash divides token and user, so "abc/joe/x" gives token "abc" and user "joe/x".
    // Without a slash all of it is the token.
    size_t slash = rest.find('/');
    std::string token = rest.substr(0, slash);
    std::string user = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // An empty expectation accepts any value. A refused login is answered with 401 and the
    // connection stays open.
    bool ok = !refuseLogin && (expectedToken.empty() || token == expectedToken) &&
              (expectedUser.empty() || user == expectedUser);
    // The result key is "code" in lower case here and the control keeps its leading j, unlike the
    // other answers.
    std::string answer = "{\"ZQ\":{\"control\":" + JsonQuote("jdev/sys/authwithtoken/" + token + "/" + user) +
                         ",\"value\":\"ok\",\"code\":\"" + (ok ? "200" : "401") + "\"}}";
    SendPayloadLocked(0, answer, textOpcode, frameSize);
}

void CFakeController::SendTables() {
    std::vector<std::pair<std::string, double>> values;
    std::vector<std::pair<std::string, std::string>> texts;
    // Numbers and texts need separate tables. A state that was never given a value goes out as
    // number 0, and an empty table is not sent.
    for (const auto& st : states) {
        if (withheld.count(st.uuid)) continue;
        if (st.isText)
            texts.emplace_back(st.uuid, st.text);
        else
            values.emplace_back(st.uuid, st.value);
    }
    if (!values.empty()) SendPayloadLocked(2, EncodeValueTable(values), tableOpcode, frameSize);
    if (!texts.empty()) SendPayloadLocked(3, EncodeTextTable(texts), tableOpcode, frameSize);
}

}  // namespace zk::tools
