// Connection, framing and the send queue of the host link.
#include "plugin/Communicator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "plugin/FrameDecoder.h"
#include "plugin/HostJsonWriter.h"
#include "utils/Debugging.h"
#include "utils/HostUid.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

namespace {

constexpr int kListenBacklog = 5;

using Clock = std::chrono::steady_clock;

void LogError(const std::string& text) { zk::homekit::CLog::Instance()->e("Comm", text); }

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// poll() that resumes after a signal with the time that is left.
int PollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int rc = ::poll(fds, count, timeoutMs < 0 ? -1 : RemainingMs(deadline));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

static_assert(CCommunicator::kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path),
              "the longest socket path fills a local socket address with its terminator");

constexpr const char* kLinkStateNames[] = {"idle", "listening", "connected", "ended"};
static_assert(std::size(kLinkStateNames) == static_cast<size_t>(CCommunicator::eLinkState::ended) + 1,
              "one name per link state");

}  // namespace

const char* CCommunicator::LinkStateName(eLinkState state) {
    size_t i = static_cast<size_t>(state);
    return i < std::size(kLinkStateNames) ? kLinkStateNames[i] : "?";
}

void CCommunicator::SetLinkState(eLinkState next) {
    if (next == linkState) return;
    zk::homekit::CLog::Instance()->w(
        "Comm", std::string("Host link ") + LinkStateName(linkState) + " -> " + LinkStateName(next), "");
    linkState = next;
}

CCommunicator::CCommunicator(IPlugin* plugin) : plugin(plugin) {
    serial = &*serials.insert(std::string()).first;
    apiSnapshots.emplace_back();
    apiAccess = &apiSnapshots.back();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    queueFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    plugin->SetCommunicator(this);
    RegisterInternalWebservices();
}

CCommunicator::~CCommunicator() {
    Stop();
    if (thread.joinable()) thread.join();
    SocketClose("");
    if (wakeFd >= 0) ::close(wakeFd);
    if (queueFd >= 0) ::close(queueFd);
}

void CCommunicator::SetSettings(const xSettings_t& s) { settings = s; }

void CCommunicator::StartReceiving(std::string path, bool runHere) {
    socketPath = std::move(path);
    useTcp = false;
    Start(runHere);
}

void CCommunicator::StartReceivingTcp(uint16_t port, bool runHere) {
    tcpPort = port;
    useTcp = true;
    Start(runHere);
}

uint16_t CCommunicator::GetTcpPort() const { return tcpPort; }

void CCommunicator::Start(bool runHere) {
    if (runHere) {
        MainLoop();
        return;
    }
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "Communicator");
        zk::utils::Debugging::UseAltSignalStack();
        MainLoop();
    });
}

void CCommunicator::Stop() {
    stop = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(wakeFd, &one, sizeof one);
        (void)rc;  // a full counter still wakes every poll
    }
}

namespace {
// The private folder a socket is bound in: "<prefix><pid>-XXXXXX".
constexpr const char* kPrivateFolderPrefix = ".hksock-";
constexpr const char* kPrivateSocketName = "s";

// The pid in a private folder's name, or 0 when the name is not one.
pid_t PrivateFolderOwner(const char* name) {
    const size_t prefix = std::strlen(kPrivateFolderPrefix);
    if (std::strncmp(name, kPrivateFolderPrefix, prefix) != 0) return 0;
    const char* digits = name + prefix;
    size_t n = 0;
    while (digits[n] >= '0' && digits[n] <= '9') ++n;
    if (n == 0 || n > 9 || digits[n] != '-' || std::strlen(digits + n + 1) != 6) return 0;
    return static_cast<pid_t>(std::strtol(digits, nullptr, 10));
}

// A process killed while its socket sat in the private folder leaves the
// folder behind. Ours (our uid, a real folder) whose process is gone are
// removed from the socket's folder `parent`, with the socket inside; nothing
// is followed: a link stays, and only a socket is unlinked.
void RemoveLeftoverSocketFolders(int parent) {
    int dfd = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0) return;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    std::vector<std::string> leftovers;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = PrivateFolderOwner(e->d_name);
        // Our own pid: this thread makes one folder at a time and removes
        // it, so one of ours is from an earlier process with the same pid.
        if (pid > 0 && (pid == ::getpid() || !zk::plugin::MayRunThisProgram(pid)))
            leftovers.push_back(e->d_name);
    }
    ::closedir(d);  // closes dfd
    for (const std::string& name : leftovers) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
            struct stat inner {};
            if (::fstatat(fd, kPrivateSocketName, &inner, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISSOCK(inner.st_mode))
                ::unlinkat(fd, kPrivateSocketName, 0);
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
                zk::homekit::CLog::Instance()->w("Comm",
                                                 "Removed the leftover host link socket folder " + name, "");
        }
        ::close(fd);
    }
}

// Makes a private folder in `parent` and opens it; -1 with an error line
// when that fails or what was opened is not the folder just made (ours,
// 0700, not a link): whoever may write `parent` may rename it and plant
// something else under its name. From here on it is reached only through
// the descriptor returned.
int MakePrivateFolder(int parent, std::string& name) {
    // Names only need to differ: one taken (or planted) is skipped, and what
    // is opened is checked.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int made = -1;
    for (int attempt = 0; made != 0 && attempt < 100; ++attempt) {
        unsigned char bytes[6];
        if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
            uint64_t mix = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) * 31u + attempt;
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 5);
        }
        name = kPrivateFolderPrefix + std::to_string(::getpid()) + "-";
        for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
        made = ::mkdirat(parent, name.c_str(), 0700);
        if (made != 0 && errno != EEXIST) break;
    }
    if (made != 0) {
        LogError("Cannot make a private folder for the host link socket: " +
                 std::string(std::strerror(errno)));
        return -1;
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) == 0700)
        return fd;
    LogError("Private folder of the host link socket " + name +
             " was moved or replaced before it could be opened" +
             (fd < 0 ? ": " + std::string(std::strerror(errno)) : std::string()));
    if (fd >= 0) ::close(fd);
    return -1;
}

// Removes the private folder `folder` from `parent` when the name still
// leads to it; one moved away by someone else stays (it is empty).
void RemovePrivateFolder(int parent, const std::string& name, int folder) {
    struct stat ours {};
    struct stat named {};
    if (::fstat(folder, &ours) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return;
    }
    LogError("Private folder of the host link socket " + name + " was moved by someone else; left behind");
}
}  // namespace

bool CCommunicator::OpenListenSocket() {
    if (useTcp) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never every address: no peer check on TCP
        addr.sin_port = htons(tcpPort);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, kListenBacklog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            LogError("Host link TCP port " + std::to_string(tcpPort) + " unusable: " + std::strerror(errno));
            ::close(fd);
            return false;
        }
        tcpPort = ntohs(addr.sin_port);
        listenSocket = fd;
        return true;
    }

    // The host connects by this path, so it must fit a local socket address.
    if (socketPath.empty() || socketPath.size() > kMaxSocketPath) {
        LogError("Host link socket path of " + std::to_string(socketPath.size()) +
                 " bytes does not fit a local socket address (at most " + std::to_string(kMaxSocketPath) +
                 " bytes)");
        return false;
    }
    const size_t slash = socketPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : socketPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
    // Opened once: every step below works in the folder opened here.
    int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        LogError("Cannot open the folder of the host link socket " + socketPath + ": " +
                 std::strerror(errno));
        return false;
    }
    // Only an old socket may be replaced; whatever else lies there stays.
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            LogError("Host link socket path is taken by something that is not a socket: " + socketPath);
            ::close(parent);
            return false;
        }
    } else if (errno != ENOENT) {
        LogError("Cannot examine the host link socket path: " + std::string(std::strerror(errno)));
        ::close(parent);
        return false;
    }
    RemoveLeftoverSocketFolders(parent);
    listenSocket = ListenInPrivateFolder(parent, name);
    ::close(parent);
    return listenSocket >= 0;
}

int CCommunicator::ListenInPrivateFolder(int parent, const std::string& name) {
    // The socket is bound, given its mode and owner, and made to listen in a
    // private folder, then renamed into place: nobody can connect before the
    // mode is right, and a link planted at the socket path is replaced, never
    // followed. The private folder is named once, to make it; after that it
    // is reached only through its descriptor (bound through /proc/self/fd),
    // so renaming it and planting a link in its place redirects nothing.
    std::string folderName;
    const int folder = MakePrivateFolder(parent, folderName);
    if (folder < 0) return -1;
    int fd = -1;
    bool bound = false;
    auto fail = [&](const std::string& what) {
        LogError("Host link socket " + what + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        if (bound) ::unlinkat(folder, kPrivateSocketName, 0);
        RemovePrivateFolder(parent, folderName, folder);
        ::close(folder);
        return -1;
    };
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("cannot be created");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string through = "/proc/self/fd/" + std::to_string(folder) + "/" + kPrivateSocketName;
    std::memcpy(addr.sun_path, through.c_str(), through.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("cannot be bound");
    bound = true;
    if (settings.boundHookForTests) settings.boundHookForTests();
    // Only this process can add a name to its own 0700 folder, so the name
    // is the socket just bound and following it cannot lead elsewhere (a
    // socket cannot be opened, and not every C library can change a mode
    // without following).
    if (::fchmodat(folder, kPrivateSocketName, 0600, 0) != 0) return fail("mode cannot be set");
    OpenSocketToHostUid(folder, kPrivateSocketName);
    if (::listen(fd, kListenBacklog) != 0) return fail("cannot listen");
    // Replaces an old socket (or anything planted since the check) at once.
    if (::renameat(folder, kPrivateSocketName, parent, name.c_str()) != 0)
        return fail("cannot be put in place");
    bound = false;
    RemovePrivateFolder(parent, folderName, folder);
    ::close(folder);
    return fd;
}

bool CCommunicator::OpenSocketToHostUid(int folder, const char* file) {
    if (!settings.extraPeerUid) return true;
    const uid_t host = *settings.extraPeerUid;
    // The host's own file: it connects, and nobody else but root can.
    if (::fchownat(folder, file, host, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0) return true;
    int err = errno;
    // Without the right to give the file away: the host's primary group, if
    // this process may hand the file to it.
    std::optional<gid_t> group = zk::utils::PrimaryGroupOf(host);
    if (group && ::fchownat(folder, file, static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fchmodat(folder, file, 0660, 0) == 0) {
        return true;
    }
    LogError("Host link socket cannot be opened to the host uid " + std::to_string(host) +
             ", it stays 0600: " + std::strerror(err));
    return false;
}

bool CCommunicator::PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LogError("Refused host link peer without credentials");
        return false;
    }
    if (cred.uid == 0 || cred.uid == ::geteuid() ||
        (settings.extraPeerUid && cred.uid == *settings.extraPeerUid))
        return true;
    LogError("Refused host link peer uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid));
    return false;
}

bool CCommunicator::InitSocket() {
    SetLinkState(eLinkState::listening);
    quenboxReady = false;
    if (!OpenListenSocket()) return false;
    // A refused peer neither extends nor ends this window.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(settings.hostWaitMs);
    while (!stop) {
        int left = RemainingMs(deadline);
        if (left <= 0) break;
        pollfd fds[2] = {{listenSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) break;
        int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            break;
        }
        if (!useTcp && !PeerAllowed(fd)) {
            ::close(fd);
            continue;
        }
        m_nsocket = fd;
        DropRepliesToEarlierHosts();
        decoder = CFrameDecoder(settings.maxPayload);
        frameOpen = false;
        SetLinkState(eLinkState::connected);
        Log("Quenbox has connected!");
        return true;
    }
    SocketClose("");
    return false;
}

void CCommunicator::SocketClose(std::string reason) {
    if (m_nsocket >= 0) ::close(m_nsocket);
    if (listenSocket >= 0) ::close(listenSocket);
    m_nsocket = -1;
    listenSocket = -1;
    frameOpen = false;
    if (!reason.empty()) Log(reason.c_str());
}

void CCommunicator::CloseConnectionQuietly() { SocketClose(""); }

void CCommunicator::MainLoop() {
    while (!stop) {
        if (m_nsocket < 0 && !InitSocket()) {
            Log("Socket not created! Exiting...");
            break;
        }
        HandleSend();
        if (m_nsocket < 0 || stop) continue;
        if (FrameOverdue()) continue;
        bool busy;
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            busy = !sendQueue.empty();
        }
        // Without both wake-ups (no eventfd) the idle wait keeps a time-out.
        const bool canWaitIdle = wakeFd >= 0 && queueFd >= 0;
        int waitMs = busy ? static_cast<int>(settings.busyPollMs)
                          : (settings.idlePollMs ? static_cast<int>(settings.idlePollMs)
                             : canWaitIdle       ? -1
                                                 : 100);
        if (frameOpen) {
            int left = RemainingMs(frameDeadline);
            waitMs = waitMs < 0 ? left : std::min(waitMs, left);
        }
        pollfd fds[3] = {{m_nsocket, POLLIN, 0}, {wakeFd, POLLIN, 0}, {queueFd, POLLIN, 0}};
        inIdleWait.store(!busy);
        int rc = PollRetry(fds, 3, waitMs);
        inIdleWait.store(false);
        if (rc > 0 && (fds[2].revents & POLLIN)) {
            uint64_t count;
            ssize_t got = ::read(queueFd, &count, sizeof count);
            (void)got;  // the queue itself is what is looked at next turn
        }
        if (rc < 0 || (fds[0].revents & POLLNVAL)) {
            SocketClose("Socket was closed or broken!");
            break;
        }
        if (rc == 0 || fds[1].revents) continue;
        // A hang-up or error shows up as end-of-file or a failed read, which
        // sends the link back to listening.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
    }
    // The host sees end-of-file; whatever is still queued stays unsent.
    SocketClose("");
    SetLinkState(eLinkState::ended);
    plugin->Exit();
}

void CCommunicator::ReadAvailable() {
    char piece[CFrameDecoder::kPieceSize];
    for (;;) {
        ssize_t n = ::recv(m_nsocket, piece, decoder.Wanted(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes in a later turn
        if (n <= 0) {
            // The host closing mid-frame drops the frame silently; a failed
            // read inside a payload is reported to the next host.
            if (n < 0 && decoder.InPayload()) {
                SocketClose("Error reading from socket!");
            } else {
                CloseConnectionQuietly();
            }
            return;
        }
        if (!frameOpen) {
            frameOpen = true;
            frameDeadline = Clock::now() + std::chrono::milliseconds(settings.frameCompleteMs);
        }
        size_t used = 0;
        switch (decoder.Feed(piece, static_cast<size_t>(n), used)) {
            case CFrameDecoder::eResult::needMore: continue;
            case CFrameDecoder::eResult::empty: frameOpen = false; return;
            // Refused like a wrong header, before anything is kept.
            case CFrameDecoder::eResult::rejected: CloseConnectionQuietly(); return;
            case CFrameDecoder::eResult::frame:
                frameOpen = false;
                HandleReceive(decoder.TakeText());
                return;
        }
    }
}

bool CCommunicator::FrameOverdue() {
    if (!frameOpen || Clock::now() < frameDeadline) return false;
    // Dropped like a short header: the host finds the link listening again.
    LogError("Host frame not complete within " + std::to_string(settings.frameCompleteMs) +
             " ms, connection closed");
    CloseConnectionQuietly();
    return true;
}

void CCommunicator::HandleSend() {
    if (m_nsocket < 0) return;
    xMsg_t msg;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (sendQueue.empty()) return;
        msg = std::move(sendQueue.front());
        sendQueue.pop_front();
    }
    // Written outside the lock: only this thread writes, and a slow host must
    // never hold up the threads that queue.
    uint32_t length = static_cast<uint32_t>(msg.text.size() + 1);
    std::string frame(CFrameDecoder::kHeaderSize, '\0');
    CFrameDecoder::EncodeHeader(msg.type, length, frame.data());
    frame.reserve(CFrameDecoder::kHeaderSize + length);
    frame += msg.text;
    frame += '\0';
    WriteAll(frame.data(), frame.size());
    ++framesDone;
}

bool CCommunicator::WaitUntilSent(uint32_t timeoutMs) {
    const uint64_t target = framesQueued.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (framesDone.load() < target) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool CCommunicator::WriteAll(const char* data, size_t size) {
    size_t done = 0;
    Clock::time_point lastProgress = Clock::now();
    while (done < size) {
        ssize_t n = ::send(m_nsocket, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = RemainingMs(lastProgress + std::chrono::milliseconds(settings.sendStallMs));
            if (left <= 0) {
                LogError("Host took no data for " + std::to_string(settings.sendStallMs) +
                         " ms, connection closed");
                CloseConnectionQuietly();
                return false;
            }
            pollfd fds[2] = {{m_nsocket, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, left) > 0 && fds[1].revents) return false;  // stopping
            continue;
        }
        LogError("Writing to the host failed: " + std::string(std::strerror(errno)) + ", connection closed");
        CloseConnectionQuietly();
        return false;
    }
    return true;
}

void CCommunicator::QueueFrame(xMsg_t msg) {
    std::lock_guard<std::mutex> lock(sendMutex);
    sendQueue.push_back(std::move(msg));
    ++framesQueued;
    if (queueFd >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(queueFd, &one, sizeof one);
        (void)rc;  // a full counter still wakes the loop
    }
}

void CCommunicator::Log(const char* text) { QueueFrame({text ? text : "", 1}); }

namespace {
std::string CommandText(std::string cmd, std::map<std::string, picojson::value>& msg) {
    picojson::object obj;
    obj["cmd"] = picojson::value(std::move(cmd));
    if (!msg.empty()) obj["msg"] = picojson::value(picojson::object(msg.begin(), msg.end()));
    return WriteHostJson(picojson::value(std::move(obj)));
}
}  // namespace

void CCommunicator::QueueSocketMessage(std::string cmd, std::map<std::string, picojson::value>& msg) {
    QueueFrame({CommandText(std::move(cmd), msg), 0});
}

void CCommunicator::QueueReply(std::string cmd, std::map<std::string, picojson::value>& msg) {
    QueueFrame({CommandText(std::move(cmd), msg), 0, true});
}

void CCommunicator::SendEmptyCommand(std::string cmd) {
    std::map<std::string, picojson::value> none;
    QueueSocketMessage(std::move(cmd), none);
}

void CCommunicator::DropRepliesToEarlierHosts() {
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        const size_t before = sendQueue.size();
        sendQueue.erase(
            std::remove_if(sendQueue.begin(), sendQueue.end(), [](const xMsg_t& m) { return m.reply; }),
            sendQueue.end());
        dropped = before - sendQueue.size();
        framesDone += dropped;  // given up, as with a lost connection
    }
    if (dropped)
        zk::homekit::CLog::Instance()->w(
            "Comm", "Dropped " + std::to_string(dropped) + " replies queued for the previous host connection",
            "");
}

}  // namespace zk::plugin
