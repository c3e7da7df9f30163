#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "HostLinkHarness.h"
#include "support/WaitUntil.h"

namespace hk::test {
namespace {

using ::testing::IsEmpty;
using zk::plugin::xWebserviceAnswer_t;
using zk::plugin::xWebserviceRequest_t;

bool WaitForExit(std::promise<void>& exited) {
    return exited.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST_F(HostLinkTest, SocketIsOwnerOnly) {
    StartAndConnect();
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever else lies at the socket path stays untouched and the link ends.
TEST_F(HostLinkTest, ForeignFileAtSocketPathIsLeftAlone) {
    struct Case {
        const char* what;
        bool symlink;
    };
    for (const Case& c : {Case{"regular file", false}, Case{"symlink", true}}) {
        SCOPED_TRACE(c.what);
        TempDir d;
        std::string target = d / "target";
        std::string at = d / kControllerUuid;
        ASSERT_TRUE(WriteWholeFile(target, "keep me"));
        if (c.symlink) {
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        } else {
            ASSERT_TRUE(WriteWholeFile(at, "keep me too"));
        }
        ClearLogFile();
        ::testing::NiceMock<MockPlugin> p;
        std::promise<void> exited;
        EXPECT_CALL(p, Exit()).WillOnce([&exited] { exited.set_value(); });
        {
            CCommunicator l(&p);
            l.SetSettings(ShortSettings());
            l.StartReceiving(at, false);
            EXPECT_TRUE(WaitForExit(exited));
        }
        EXPECT_EQ(ReadWholeFile(target), "keep me");
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.symlink);
        if (!c.symlink) {
            EXPECT_EQ(ReadWholeFile(at), "keep me too");
        }
        EXPECT_NE(ReadLogFile().find("not a socket"), std::string::npos);
    }
}

TEST_F(HostLinkTest, SocketPathMustFitTheAddress) {
    for (size_t length : {107u, 108u, 300u}) {
        SCOPED_TRACE(length);
        TempDir d;
        std::string at = d.path() + "/";
        at += std::string(length - at.size(), 'p');
        ::testing::NiceMock<MockPlugin> p;
        std::promise<void> exited;
        ON_CALL(p, Exit()).WillByDefault([&exited] { exited.set_value(); });
        CCommunicator::xSettings_t s = ShortSettings();
        s.hostWaitMs = 300;
        ClearLogFile();
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        ASSERT_TRUE(WaitForExit(exited));
        bool refused = ReadLogFile().find("does not fit") != std::string::npos;
        EXPECT_EQ(refused, length >= 108);
    }
}

// A child that drops to uid 65534, connects and reports what it saw:
// 10 the link closed the connection, 20 data arrived, 30 nothing, 40 no connection.
pid_t ConnectAsNobody(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(50);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(40);
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) _exit(30);
    char buf[64];
    _exit(read(s, buf, sizeof buf) > 0 ? 20 : 10);
}

// True once a socket at `socketPath` is listening: the file is a socket and
// /proc/net/unix lists a listening socket (flag 0x10000) bound at that path
// or in a private folder next to it (the link binds there and renames the
// file into place once it listens).
bool WaitListening(const std::string& socketPath) {
    const std::string privatePrefix = socketPath.substr(0, socketPath.rfind('/') + 1) + ".hksock-";
    return WaitUntil([&] {
        struct stat st {};
        if (lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
        std::istringstream in(ReadWholeFile("/proc/net/unix"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, refs, protocol, flags, type, state, inode, name;
            f >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
            if ((name == socketPath || name.rfind(privatePrefix, 0) == 0) &&
                (std::stoul(flags, nullptr, 16) & 0x10000))
                return true;
        }
        return false;
    });
}

int ChildStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The names in `folder`, "." and ".." aside, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Child results of SocketModeIsSetWithoutFollowingALinkAtThePath.
enum ModeCheck { kModeOk = 0, kVictimChanged = 11, kWrongSocket = 12, kNoHost = 13, kNotListening = 14 };

// Starts a link on `at` whose hook plants a link from `at` to `victim` right
// after the socket is bound (where a mode change by path would follow it),
// then checks the victim's mode, the socket file's mode and owner, that a
// host connects, and that no private folder is left next to the socket.
int CheckSocketModeAgainstAPlantedLink(const std::string& at, const std::string& victim,
                                       std::optional<uid_t> hostUid, mode_t mode, uid_t uid, gid_t gid) {
    ::testing::NiceMock<MockPlugin> p;
    auto s = ShortSettings();
    s.hostWaitMs = 10000;
    s.extraPeerUid = hostUid;
    s.boundHookForTests = [&] {
        unlink(at.c_str());
        if (symlink(victim.c_str(), at.c_str()) != 0) _exit(50);
    };
    struct stat before {};
    if (stat(victim.c_str(), &before) != 0) return kVictimChanged;
    CCommunicator l(&p);
    l.SetSettings(s);
    l.StartReceiving(at, false);
    const bool listening = WaitListening(at);
    struct stat st {};
    if (stat(victim.c_str(), &st) != 0 || st.st_mode != before.st_mode) return kVictimChanged;
    if (!listening) return kNotListening;
    if (lstat(at.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != mode ||
        st.st_uid != uid || st.st_gid != gid)
        return kWrongSocket;
    const std::string folder = at.substr(0, at.rfind('/'));
    const std::vector<std::string> names = NamesIn(folder);
    if (names != std::vector<std::string>{at.substr(at.rfind('/') + 1), "victim"}) return kWrongSocket;
    CFakeHost h;
    if (!h.Connect(at) || !h.WaitForLog("Quenbox has connected!")) return kNoHost;
    return kModeOk;
}

// The socket gets its mode (and owner) before it appears at its path, so no
// call on the path follows a link planted there: the link is replaced, its
// target keeps its mode, and the host connects. Owner-only; as root given
// to the host uid; run as nobody with the host _apt (whose primary group is
// nogroup, which nobody may hand the file to) given to that group with 0660.
TEST_F(HostLinkTest, SocketModeIsSetWithoutFollowingALinkAtThePath) {
    {
        SCOPED_TRACE("owner only");
        TempDir d;
        ASSERT_TRUE(WriteWholeFile(d / "victim", "keep my mode"));
        ASSERT_EQ(chmod((d / "victim").c_str(), 0644), 0);
        EXPECT_EQ(CheckSocketModeAgainstAPlantedLink(d / kControllerUuid, d / "victim", std::nullopt, 0600,
                                                     geteuid(), getegid()),
                  kModeOk);
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    {
        SCOPED_TRACE("host uid");
        TempDir d;
        ASSERT_TRUE(WriteWholeFile(d / "victim", "keep my mode"));
        ASSERT_EQ(chmod((d / "victim").c_str(), 0644), 0);
        EXPECT_EQ(CheckSocketModeAgainstAPlantedLink(d / kControllerUuid, d / "victim", 65534, 0600, 65534,
                                                     getegid()),
                  kModeOk);
    }
    {
        SCOPED_TRACE("host group");
        TempDir d;
        const std::string victim = d / "victim";
        ASSERT_TRUE(WriteWholeFile(victim, "keep my mode"));
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(d.path().c_str(), 65534, 65534), 0);
        const std::string at = d / kControllerUuid;
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(50);
            _exit(CheckSocketModeAgainstAPlantedLink(at, victim, 42, 0660, 65534, 65534));
        }
        EXPECT_EQ(ChildStatus(child), kModeOk);
    }
}

// A socket that cannot be put in place (a folder planted at the path after
// the check) ends the link with a line and leaves no private folder behind.
TEST_F(HostLinkTest, PrivateSocketFolderIsRemovedWhenTheSocketCannotBePutInPlace) {
    TempDir d;
    const std::string at = d / kControllerUuid;
    ::testing::NiceMock<MockPlugin> p;
    std::promise<void> exited;
    EXPECT_CALL(p, Exit()).WillOnce([&exited] { exited.set_value(); });
    auto s = ShortSettings();
    s.boundHookForTests = [&] { EXPECT_EQ(mkdir(at.c_str(), 0700), 0); };
    ClearLogFile();
    {
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        ASSERT_TRUE(WaitForExit(exited));
    }
    EXPECT_EQ(NamesIn(d.path()), std::vector<std::string>{kControllerUuid});
    EXPECT_NE(ReadLogFile().find("Host link socket cannot be put in place"), std::string::npos);
}

// A private folder left by a process killed before it renamed its socket
// into place is removed at the next start when its process is gone (or has
// our own pid, so it cannot be ours); one of a running process of this
// program stays, and a link of that name is neither followed nor removed.
TEST_F(HostLinkTest, LeftoverSocketFoldersOfEndedProcessesAreRemoved) {
    TempDir d;
    auto folderOf = [](pid_t pid, const char* tail) { return ".hksock-" + std::to_string(pid) + "-" + tail; };
    auto plantSocket = [](const std::string& at) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
        bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (s >= 0) close(s);
        return ok;
    };
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(ChildStatus(ended), 0);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t running = fork();
    if (running == 0) {
        char c;
        close(hold[1]);
        _exit(read(hold[0], &c, 1) < 0 ? 1 : 0);
    }
    close(hold[0]);
    const std::string gone = folderOf(ended, "abcdef"), ownPid = folderOf(getpid(), "ghijkl"),
                      live = folderOf(running, "mnopqr"), link = folderOf(ended, "stuvwx");
    for (const std::string& name : {gone, ownPid, live}) {
        ASSERT_EQ(mkdir((d / name).c_str(), 0700), 0);
        ASSERT_TRUE(plantSocket(d / name + "/s"));
    }
    ASSERT_EQ(mkdir((d / "other").c_str(), 0700), 0);
    ASSERT_TRUE(plantSocket(d / "other/s"));
    ASSERT_EQ(symlink((d / "other").c_str(), (d / link).c_str()), 0);

    ::testing::NiceMock<MockPlugin> p;
    CCommunicator l(&p);
    l.SetSettings(ShortSettings());
    l.StartReceiving(d / kControllerUuid, false);
    const bool listening = WaitListening(d / kControllerUuid);
    close(hold[1]);
    ChildStatus(running);
    ASSERT_TRUE(listening);
    std::vector<std::string> expected{kControllerUuid, link, live, "other"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(d.path()), expected);
    EXPECT_EQ(NamesIn(d / live), std::vector<std::string>{"s"});
    EXPECT_EQ(NamesIn(d / "other"), std::vector<std::string>{"s"});
}

TEST_F(HostLinkTest, OnlyTrustedPeersAreTakenForTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool allowExtra : {false, true}) {
        SCOPED_TRACE(allowExtra);
        TempDir d;
        chmod(d.path().c_str(), 0755);
        std::string at = d / kControllerUuid;
        ::testing::NiceMock<MockPlugin> p;
        auto s = ShortSettings();
        s.hostWaitMs = 10000;
        if (allowExtra) s.extraPeerUid = 65534;
        ClearLogFile();
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        ASSERT_TRUE(WaitListening(at));
        ASSERT_EQ(chmod(at.c_str(), 0666), 0);  // let the child reach the link itself

        pid_t child = ConnectAsNobody(at);
        int seen = ChildStatus(child);
        if (allowExtra) {
            EXPECT_EQ(seen, 20);
            continue;
        }
        EXPECT_EQ(seen, 10);
        EXPECT_NE(ReadLogFile().find("Refused host link peer uid 65534 pid " + std::to_string(child)),
                  std::string::npos);
        CFakeHost h;
        ASSERT_TRUE(h.Connect(at));
        EXPECT_TRUE(h.WaitForLog("Quenbox has connected!"));
        EXPECT_THAT(h.Violations(), IsEmpty());
    }
}

// A child that drops to `uid`, connects, asks the "status" webservice with
// id 7 and reports: 20 its 200 answer came, 10 the link closed the
// connection, 30 nothing in time, 40 no connection.
pid_t AskStatusAs(uid_t uid, const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const std::string payload = R"({"cmd":"webservice","msg":{"cmd":"status","id":7}})";
    std::string frame = {'\xED', '\xFE', 0, 0};
    const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
    frame += std::string(4, '\0') + payload + std::string(1, '\0');
    const char* answer = R"("code":200,"id":7,"value":"ok")";
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(50);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(40);
    if (write(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) _exit(10);
    static char seen[65536];
    size_t have = 0;
    for (;;) {
        pollfd pfd{s, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) _exit(30);
        ssize_t n = read(s, seen + have, sizeof seen - 1 - have);
        if (n <= 0) _exit(10);
        have += static_cast<size_t>(n);
        if (memmem(seen, have, answer, std::strlen(answer))) _exit(20);
        if (have == sizeof seen - 1) _exit(30);
    }
}

// HKPLUGIN_HOST_UID opens the socket to that uid alone: the host running as
// it is served, every other uid is kept out by the kernel; without it only
// root (and the plugin's own uid) may connect.
TEST_F(HostLinkTest, HostUidReachesTheSocketAndNobodyElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* name;
        std::optional<uid_t> hostUid;
        uid_t connectAs;
        int seen;
    };
    const Case cases[] = {
        {"the host uid", 65534, 65534, 20},
        {"another uid", 65534, 65533, 40},
        {"no host uid set", std::nullopt, 65534, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        chmod(d.path().c_str(), 0755);
        std::string at = d / kControllerUuid;
        ::testing::NiceMock<MockPlugin> p;
        EXPECT_CALL(p, SetCommunicator(::testing::_)).WillOnce([](zk::plugin::ICommunicator* link) {
            link->RegisterWebservice("status", [](xWebserviceRequest_t&) {
                return xWebserviceAnswer_t{200, "ok"};
            });
        });
        auto s = ShortSettings();
        s.hostWaitMs = 10000;
        s.extraPeerUid = c.hostUid;
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        ASSERT_TRUE(WaitListening(at));
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, c.hostUid ? *c.hostUid : 0u);
        EXPECT_EQ(ChildStatus(AskStatusAs(c.connectAs, at)), c.seen);
    }
}

// The local address of the listening TCP socket on `port`, from /proc.
std::string ListeningAddress(uint16_t port) {
    std::istringstream in(ReadWholeFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        size_t colon = local.find(':');
        if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            return local.substr(0, colon);
    }
    return "";
}

TEST_F(HostLinkTest, TcpListensOnLoopbackOnly) {
    link = std::make_unique<CCommunicator>(&plugin);
    // Reading the machine's socket table can take longer than the short host
    // wait on a busy machine (ThreadSanitizer): the listener must still be there.
    CCommunicator::xSettings_t settings = ShortSettings();
    settings.hostWaitMs = 30000;
    link->SetSettings(settings);
    link->StartReceivingTcp(0, false);
    hk::test::WaitUntil([&] { return link->GetTcpPort() != 0; });
    uint16_t port = link->GetTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ListeningAddress(port), "0100007F");
    ASSERT_TRUE(host.ConnectTcp(port));
    EXPECT_TRUE(host.WaitForLog("Quenbox has connected!"));
    EXPECT_THAT(FramesUntilFence(), IsEmpty());
}

}  // namespace
}  // namespace hk::test
