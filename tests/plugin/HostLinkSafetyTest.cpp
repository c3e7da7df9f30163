#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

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

// The longest socket path is a fixed number of bytes, however they are
// shared between the folder and the name (the private folder next to the
// socket takes no room of its own): at the limit the host connects, one
// byte more is refused with a line that names the limit.
TEST_F(HostLinkTest, SocketPathLimitDependsOnThePathOnly) {
    const size_t limit = CCommunicator::kMaxSocketPath;
    ASSERT_EQ(limit, 107u);
    struct Case {
        const char* what;
        bool longFolder;  // else one folder and a long name
        size_t length;
        bool starts;
    };
    const Case cases[] = {
        {"long name at the limit", false, limit, true},
        {"long name one byte more", false, limit + 1, false},
        {"long folder at the limit", true, limit, true},
        {"long folder one byte more", true, limit + 1, false},
        {"far too long", false, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        std::string at = d.path();
        if (c.longFolder) {
            // Folders of at most 50 bytes until a name of 1 to 3 bytes is left.
            while (c.length - at.size() >= 5) {
                at += "/" + std::string(std::min<size_t>(50, c.length - at.size() - 3), 'f');
                ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
            }
        }
        at += "/";
        ASSERT_LT(at.size(), c.length);
        at += std::string(c.length - at.size(), 'p');
        ASSERT_EQ(at.size(), c.length);
        ::testing::NiceMock<MockPlugin> p;
        std::promise<void> exited;
        ON_CALL(p, Exit()).WillByDefault([&exited] { exited.set_value(); });
        CCommunicator::xSettings_t s = ShortSettings();
        s.hostWaitMs = 10000;
        ClearLogFile();
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        const std::string refusal = "Host link socket path of " + std::to_string(c.length) +
                                    " bytes does not fit a local socket address (at most 107 bytes)";
        if (c.starts) {
            CFakeHost h;
            EXPECT_TRUE(h.Connect(at) && h.WaitForLog("Quenbox has connected!"));
            EXPECT_EQ(ReadLogFile().find("does not fit"), std::string::npos);
            EXPECT_THAT(h.Violations(), IsEmpty());
        } else {
            ASSERT_TRUE(WaitForExit(exited));
            EXPECT_NE(ReadLogFile().find(refusal), std::string::npos) << ReadLogFile();
        }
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

// True once a socket at `socketPath` is listening: the link binds its
// socket in a private folder and renames it to the path only once it
// listens, so a socket file there (each test starts in a fresh folder) is
// one that listens.
bool WaitListening(const std::string& socketPath) {
    return WaitUntil([&] {
        struct stat st {};
        return lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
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
    // The private folder goes right after the socket is renamed out of it.
    const std::string folder = at.substr(0, at.rfind('/'));
    const std::vector<std::string> names{at.substr(at.rfind('/') + 1), "victim"};
    if (!WaitUntil([&] { return NamesIn(folder) == names; })) return kWrongSocket;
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

// Plays whoever may write the socket's folder: every folder that appears
// there is renamed away (to "taken-<n>", left alone afterwards) and a link
// to a folder of its own is put in its place, in which every name is a link
// to the victim. A call that reaches the private folder through its name
// lands on the victim.
class CFolderSwapper {
public:
    CFolderSwapper(std::string watched, std::string own, std::string victim)
        : watched(std::move(watched)), own(std::move(own)), victim(std::move(victim)) {
        PlantVictimLinks();
    }
    ~CFolderSwapper() { StopWatching(); }

    // One pass over both folders.
    void SwapAll() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& name : NamesIn(watched)) {
            const std::string at = watched + "/" + name;
            struct stat st {};
            if (name.rfind("taken-", 0) == 0 || lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            const std::string away = watched + "/taken-" + std::to_string(++taken);
            if (rename(at.c_str(), away.c_str()) == 0 && symlink(own.c_str(), at.c_str()) == 0) ++swaps;
        }
        PlantVictimLinks();
    }

    // Swaps as soon as inotify tells of something new, on a thread of its own.
    void StartWatching() {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(inotify_add_watch(fd, watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        ASSERT_GE(inotify_add_watch(fd, own.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM), 0);
        thread = std::thread([this] {
            char events[4096];
            while (!stop) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 20) <= 0) continue;
                while (read(fd, events, sizeof events) > 0) {}
                SwapAll();
            }
        });
    }
    void StopWatching() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int Swaps() const { return swaps; }

private:
    void PlantVictimLinks() {
        for (const std::string& name : NamesIn(own)) {
            char target[4096];
            const ssize_t n = readlink((own + "/" + name).c_str(), target, sizeof target);
            if (n >= 0 && std::string(target, static_cast<size_t>(n)) == victim) continue;
            const std::string at = own + "/" + name;
            if (unlink(at.c_str()) == 0) symlink(victim.c_str(), at.c_str());
        }
        symlink(victim.c_str(), (own + "/s").c_str());  // fails once it is there
    }

    const std::string watched, own, victim;
    std::mutex mutex;
    int taken = 0;
    std::atomic<int> swaps{0};
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Whoever may write the socket's folder (here the host uid's own folder, as
// configured) can rename the private folder within it and put a link to a
// folder of its own in its place; nothing the link does afterwards may
// reach through that name. First the folder is swapped right after the
// socket is bound, at every listening phase: the host still connects, and
// the socket appears only with its final mode and owner. Then a racer
// swaps every folder as soon as it appears while hosts connect and leave
// for a few seconds: the link may then fail to start, with an error line.
// The victim keeps its mode and owner throughout.
TEST_F(HostLinkTest, SwappedPrivateFolderRedirectsNothing) {
    TempDir d, attacker, v;
    const std::string victim = v / "victim";
    ASSERT_TRUE(WriteWholeFile(victim, "keep my mode"));
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(stat(victim.c_str(), &before), 0);
    auto victimKept = [&] {
        struct stat now {};
        return stat(victim.c_str(), &now) == 0 && now.st_mode == before.st_mode &&
               now.st_uid == before.st_uid && now.st_gid == before.st_gid;
    };
    const bool root = geteuid() == 0;
    const uid_t owner = root ? 65534 : geteuid();
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    if (root) {
        ASSERT_EQ(chown(d.path().c_str(), owner, 65534), 0);
    }
    const std::string at = d / kControllerUuid;
    CFolderSwapper swapper(d.path(), attacker.path(), victim);

    ::testing::NiceMock<MockPlugin> p;
    std::atomic<bool> exited{false};
    ON_CALL(p, Exit()).WillByDefault([&exited] { exited = true; });
    auto s = ShortSettings();
    s.hostWaitMs = 10000;
    if (root) s.extraPeerUid = owner;
    {
        SCOPED_TRACE("swapped right after the bind");
        s.boundHookForTests = [&] { swapper.SwapAll(); };
        CCommunicator l(&p);
        l.SetSettings(s);
        l.StartReceiving(at, false);
        for (int i = 0; i < 5; ++i) {
            CFakeHost h;
            // A connection right after the last host left may land in the
            // old listening socket, which is closed unanswered: try again.
            const bool connected =
                WaitUntil([&] { return h.Connect(at) && h.WaitForLog("Quenbox has connected!"); });
            ASSERT_TRUE(victimKept()) << i;
            ASSERT_TRUE(connected) << i;
            struct stat st {};
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, owner);
            EXPECT_EQ(swapper.Swaps(), i + 1);
            EXPECT_THAT(h.Violations(), IsEmpty());
        }
    }
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("swapped as soon as it appears");
        s.boundHookForTests = nullptr;
        const int swapsBefore = swapper.Swaps();
        swapper.StartWatching();
        int served = 0, failedStarts = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end && !HasFailure()) {
            exited = false;
            ClearLogFile();
            CCommunicator l(&p);
            l.SetSettings(s);
            l.StartReceiving(at, false);
            while (std::chrono::steady_clock::now() < end && !exited) {
                CFakeHost h;
                if (h.Connect(at, ms(200)) && h.WaitForLog("Quenbox has connected!", ms(2000))) ++served;
                ASSERT_TRUE(victimKept()) << "after " << served << " hosts";
            }
            if (exited) {
                ++failedStarts;
                EXPECT_NE(ReadLogFile().find("Private folder of the host link socket"), std::string::npos)
                    << ReadLogFile();
            }
        }
        swapper.StopWatching();
        EXPECT_GT(swapper.Swaps(), swapsBefore);
        EXPECT_TRUE(victimKept());
        RecordProperty("served", served);
        RecordProperty("failedStarts", failedStarts);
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
    // The link's own private folder goes right after its socket is renamed
    // out of it; the leftovers went before.
    WaitUntil([&] { return NamesIn(d.path()) == expected; });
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
// it is served, also in a folder of its own, every other uid is kept out by
// the kernel; without it only root (and the plugin's own uid) may connect.
TEST_F(HostLinkTest, HostUidReachesTheSocketAndNobodyElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* name;
        std::optional<uid_t> hostUid;
        uid_t connectAs;
        int seen;
        uid_t folderOwner;
    };
    const Case cases[] = {
        {"the host uid", 65534, 65534, 20, 0},
        {"the host uid in its own folder", 65534, 65534, 20, 65534},
        {"another uid", 65534, 65533, 40, 0},
        {"no host uid set", std::nullopt, 65534, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
        ASSERT_EQ(chown(d.path().c_str(), c.folderOwner, c.folderOwner), 0);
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
