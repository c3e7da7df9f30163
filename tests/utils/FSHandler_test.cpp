#include "utils/FSHandler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/PluginUtils.h"
#include "utils/ZkRoot.h"

namespace {

using hk::test::ReadWholeFile;
using hk::test::WriteWholeFile;
using zk::utils::FSHandler;

class FSHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FSHandler::SetPluginId("abc"));
        // Empty, whatever an earlier test of this process left (a deletion
        // through the handler keeps folders).
        std::error_code ec;
        std::filesystem::remove_all(FSHandler::GetStoragePath(), ec);
        hk::test::ClearLogFile();
    }
    hk::test::TempDir tmp;
};

TEST_F(FSHandlerTest, PathResolution) {
    const std::string root = zk::utils::GetZkRoot();
    const std::string store = root + "/sys/addonData/abc/";
    EXPECT_EQ(FSHandler::GetZkFsStoragePath(), "sys/addonData/abc/");
    const std::pair<std::string, std::string> cases[] = {
        {"pluginStore.json", store + "pluginStore.json"},
        {"web/homekit.html", store + "web/homekit.html"},
        {"/zk/log/hkPlugin.log", "/zk/log/hkPlugin.log"},
        {"", store},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(FSHandler::GetPath(name), want) << name;
    EXPECT_EQ(FSHandler::GetKVStoragePath(""), store + "kvStore");
    EXPECT_EQ(FSHandler::GetKVStoragePath("x"), store + "kvStore/x");
    EXPECT_EQ(FSHandler::GetDirectoryOfFile("a/b/c.txt"), "a/b");
    EXPECT_EQ(FSHandler::GetDirectoryOfFile("c.txt"), "");
    EXPECT_EQ(FSHandler::GetFilename("a/b/c.txt"), "c.txt");
    EXPECT_EQ(FSHandler::GetFilename("c.txt"), "c.txt");
}

TEST_F(FSHandlerTest, UnusablePluginIdsAreRefused) {
    for (const std::string& bad : std::vector<std::string>{"", "a/b", ".", "..", std::string(65, 'x')}) {
        EXPECT_FALSE(FSHandler::SetPluginId(bad)) << bad;
        EXPECT_EQ(FSHandler::GetPluginId(), "abc");
    }
    EXPECT_NE(hk::test::ReadLogFile().find("FS"), std::string::npos);
    EXPECT_TRUE(FSHandler::SetPluginId(std::string(64, 'x')));
}

TEST_F(FSHandlerTest, WriteCreatesFolderAndAppendChecksSize) {
    const char data[] = "0123456789";
    ASSERT_TRUE(FSHandler::Write("web/homekit.html", data, 10, false));
    EXPECT_EQ(ReadWholeFile(FSHandler::GetPath("web/homekit.html")), "0123456789");
    // Appending to a missing file creates it, then grows it by exactly the size.
    const std::string f = tmp / "append.txt";
    ASSERT_TRUE(FSHandler::Write(f, std::string(90, 'a').data(), 90, true));
    ASSERT_TRUE(FSHandler::Write(f, data, 10, true));
    uint64_t size = 0;
    EXPECT_TRUE(FSHandler::Check(f, &size));
    EXPECT_EQ(size, 100u);
    // A replacing write of less content leaves only that content.
    ASSERT_TRUE(FSHandler::Write(f, "xy", 2, false));
    EXPECT_EQ(ReadWholeFile(f), "xy");
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets a umask for the scope; new files then get 0666 less it by default.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST_F(FSHandlerTest, ReplacingWriteModes) {
    // A default write follows the umask as fopen("w") does (an append always
    // did); an explicit mode holds exactly; a default write over a file keeps
    // that file's mode.
    ScopedUmask mask(022);
    using Writer = std::function<bool(const std::string&, mode_t)>;
    const std::pair<std::string, Writer> writers[] = {
        {"FSHandler", [](const std::string& f, mode_t m) { return FSHandler::Write(f, "x", 1, false, m); }},
        {"WriteFile", [](const std::string& f, mode_t m) { return zk::plugin::WriteFile(f, "x", false, m); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        const std::string plain = tmp / (name + ".json"), secret = tmp / (name + ".secret");
        ASSERT_TRUE(write(plain, 0666));
        EXPECT_EQ(ModeOf(plain), 0644u);
        ASSERT_TRUE(write(secret, 0600));
        EXPECT_EQ(ModeOf(secret), 0600u);
        ASSERT_TRUE(write(tmp / (name + ".shared"), 0660));
        EXPECT_EQ(ModeOf(tmp / (name + ".shared")), 0660u);
        ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
        ASSERT_TRUE(write(plain, 0666));
        EXPECT_EQ(ModeOf(plain), 0640u);
        ASSERT_TRUE(write(plain, 0600));  // an explicit mode wins over the old one
        EXPECT_EQ(ModeOf(plain), 0600u);
    }
    const std::string appended = tmp / "appended.log";
    ASSERT_TRUE(FSHandler::Write(appended, "x", 1, true));
    EXPECT_EQ(ModeOf(appended), 0644u);
}

TEST_F(FSHandlerTest, ConcurrentReplacingWritesNeverTear) {
    // Two threads replace one file with whole contents of their own; every
    // read sees one of them whole, every write succeeds, no temporary stays.
    const std::string f = tmp / "accessories.json";
    const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
    ASSERT_TRUE(FSHandler::Write(f, a.data(), a.size(), false));
    std::atomic<int> writersLeft{2}, failedWrites{0};
    auto writer = [&](const std::string* text) {
        for (int i = 0; i < 150; ++i)
            if (!FSHandler::Write(f, text->data(), text->size(), false)) failedWrites++;
        writersLeft--;
    };
    std::thread first(writer, &a), second(writer, &b);
    int reads = 0, torn = 0;
    while (writersLeft.load() > 0) {
        std::string got = ReadWholeFile(f);
        ++reads;
        if (got != a && got != b) ++torn;
    }
    first.join();
    second.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(failedWrites.load(), 0);
    EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{"accessories.json"});
}

TEST_F(FSHandlerTest, ReplacingWriteThatCannotCreateItsFile) {
    // A folder in the file's place, and (without root) a folder that refuses
    // new files: the create-error line, nothing left behind.
    const std::string taken = tmp / "taken";
    ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
    std::vector<std::string> targets{taken};
    const std::string closed = tmp / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
    if (::geteuid() != 0) targets.push_back(closed + "/pluginStore.json");
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        hk::test::ClearLogFile();
        EXPECT_FALSE(FSHandler::Write(target, "new", 3, false));
        std::string log = hk::test::ReadLogFile();
        EXPECT_NE(log.find("Write failed: HAPSetupID " + target + " create error"), std::string::npos) << log;
        EXPECT_EQ(log.find("write error"), std::string::npos) << log;
    }
    EXPECT_EQ(FolderEntries(tmp.path()), (std::vector<std::string>{"closed", "taken"}));
    EXPECT_TRUE(FolderEntries(closed).empty());
    EXPECT_TRUE(FolderEntries(taken).empty());
}

TEST_F(FSHandlerTest, FailedReplacingWriteKeepsOldContent) {
    // A full filesystem when one can be mounted (root), else a folder that
    // refuses new files (only effective without root).
    const std::string dir = tmp / "small";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    bool mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    const std::string f = dir + "/pluginStore.json";
    ASSERT_TRUE(FSHandler::Write(f, "old content", 11, false));
    if (mounted) {
        std::string big(256 * 1024, 'z');
        EXPECT_FALSE(FSHandler::Write(f, big.data(), big.size(), false));
    } else {
        if (::geteuid() == 0) GTEST_SKIP() << "no tmpfs mount and running as root";
        ::chmod(dir.c_str(), 0555);
        EXPECT_FALSE(FSHandler::Write(f, "new", 3, false));
        ::chmod(dir.c_str(), 0777);
    }
    EXPECT_EQ(ReadWholeFile(f), "old content");
    const std::string line =
        mounted ? "Write failed: " + f + " write error" : "Write failed: HAPSetupID " + f + " create error";
    EXPECT_NE(hk::test::ReadLogFile().find(line), std::string::npos);
    // No temporary file is left behind, whatever its name.
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"pluginStore.json"});
    if (mounted) ::umount(dir.c_str());
}

TEST_F(FSHandlerTest, ReadLimitsAndMissingFile) {
    const std::string f = tmp / "seventeen";
    ASSERT_TRUE(WriteWholeFile(f, std::string(17, 'r')));
    char buf[32];
    uint64_t out = 12345;
    EXPECT_FALSE(FSHandler::Read(f, buf, out, 16));
    EXPECT_EQ(out, 12345u);
    EXPECT_NE(hk::test::ReadLogFile().find("Read failed, file '" + f + "' exceeds maxBytes, file size: 17"),
              std::string::npos);
    EXPECT_TRUE(FSHandler::Read(f, buf, out, 17));
    EXPECT_EQ(out, 17u);
    EXPECT_FALSE(FSHandler::Read(tmp / "none", buf, out, 16));
    EXPECT_NE(hk::test::ReadLogFile().find("Read failed, file doesn't exist: " + (tmp / "none")),
              std::string::npos);
}

TEST_F(FSHandlerTest, DeleteRenameCopy) {
    EXPECT_TRUE(FSHandler::Delete(tmp / "missing"));
    const std::string a = tmp / "a", b = tmp / "b";
    ASSERT_TRUE(WriteWholeFile(a, "A"));
    ASSERT_TRUE(WriteWholeFile(b, "B"));
    EXPECT_FALSE(FSHandler::Rename(a, b, false));
    EXPECT_EQ(ReadWholeFile(a), "A");
    EXPECT_EQ(ReadWholeFile(b), "B");
    EXPECT_NE(hk::test::ReadLogFile().find("Rename: Error, failed to rename, target exists!! (" + b + ")"),
              std::string::npos);
    EXPECT_TRUE(FSHandler::Rename(a, b, true));
    EXPECT_EQ(ReadWholeFile(b), "A");
    EXPECT_FALSE(FSHandler::Check(a));

    ::chmod(b.c_str(), 0640);
    EXPECT_TRUE(FSHandler::Copy(b, tmp / "c"));
    EXPECT_EQ(ReadWholeFile(tmp / "c"), "A");
    struct stat st {};
    ::stat((tmp / "c").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(FSHandler::Copy("nosuch", tmp / "d"));
    EXPECT_NE(hk::test::ReadLogFile().find("Copy: Error, source (nosuch) doesn't exist!"), std::string::npos);
    // A large file is copied in blocks.
    std::string big(1048576 + 4097, 'q');
    ASSERT_TRUE(WriteWholeFile(tmp / "big", big));
    EXPECT_TRUE(FSHandler::Copy(tmp / "big", tmp / "big2"));
    EXPECT_EQ(ReadWholeFile(tmp / "big2"), big);
}

TEST_F(FSHandlerTest, DeleteFolderNeverFollowsLinks) {
    const std::string victim = tmp / "victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0777), 0);
    ASSERT_TRUE(WriteWholeFile(victim + "/keep", "precious"));
    const std::string kv = FSHandler::GetKVStoragePath("");
    ASSERT_TRUE(FSHandler::CreateDirectory("kvStore/sub"));
    ASSERT_TRUE(WriteWholeFile(kv + "/40.10", "r"));
    ASSERT_TRUE(WriteWholeFile(kv + "/sub/A0.01", "p"));
    ASSERT_EQ(::symlink(victim.c_str(), (kv + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((victim + "/keep").c_str(), (kv + "/filelink").c_str()), 0);
    // A folder holding a subfolder is emptied but stays.
    EXPECT_FALSE(FSHandler::Delete("kvStore"));
    EXPECT_FALSE(FSHandler::Check(kv + "/40.10"));
    EXPECT_FALSE(FSHandler::Check(kv + "/sub/A0.01"));
    struct stat st {};
    EXPECT_NE(::lstat((kv + "/dirlink").c_str(), &st), 0);
    EXPECT_NE(::lstat((kv + "/filelink").c_str(), &st), 0);
    EXPECT_EQ(ReadWholeFile(victim + "/keep"), "precious");
    // A link given by name is removed itself.
    ASSERT_EQ(::symlink(victim.c_str(), (tmp / "link").c_str()), 0);
    EXPECT_TRUE(FSHandler::Delete(tmp / "link"));
    EXPECT_EQ(ReadWholeFile(victim + "/keep"), "precious");
}

TEST_F(FSHandlerTest, MkPathAndCreateDir) {
    const std::string base = tmp.path();
    EXPECT_EQ(FSHandler::MkPath(base + "/a//b/", 0777), 0);
    EXPECT_TRUE(FSHandler::IsDir(base + "/a/b"));
    ASSERT_TRUE(WriteWholeFile(tmp / "file", "x"));
    errno = 0;
    EXPECT_EQ(FSHandler::CreateDir(tmp / "file", 0777), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(FSHandler::MkPath(tmp / "file/sub", 0777), -1);
}

// A link planted for a storage folder (the root itself or one below it) is
// never written through: the operation fails with an error line and the
// link's target stays empty. Links above the storage root are the system's
// and are followed.
TEST_F(FSHandlerTest, StorageFolderLinksAreNotFollowed) {
    const std::string store = FSHandler::GetStoragePath();
    struct Case {
        const char* name;
        std::string link;  // below the storage root's parent
        std::function<bool()> use;
    };
    const std::vector<Case> cases = {
        {"page folder", store + "web",
         [] { return FSHandler::Write("web/homekit.html", "x", 1, false, 0600); }},
        {"key-value folder", store + "kvStore", [] { return FSHandler::CreateDirectory("kvStore/sub"); }},
        {"folder below a link", store + "web",
         [] { return FSHandler::Write("web/deeper/file", "x", 1, false); }},
        {"storage root", store.substr(0, store.size() - 1),
         [] { return FSHandler::Write("pluginStore.json", "{}", 2, false); }},
        {"appending", store + "web", [] { return FSHandler::Write("web/log.txt", "x", 1, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FSHandler::Delete(store);
        ASSERT_EQ(FSHandler::MkPath(FSHandler::GetDirectoryOfFile(c.link), 0755), 0);
        hk::test::TempDir target;
        ASSERT_EQ(::chmod(target.path().c_str(), 0751), 0);
        ASSERT_EQ(::symlink(target.path().c_str(), c.link.c_str()), 0);
        hk::test::ClearLogFile();
        EXPECT_FALSE(c.use());
        EXPECT_FALSE(FSHandler::IsDir(c.link));
        struct stat st {};
        ASSERT_EQ(::stat(target.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        DIR* d = ::opendir(target.path().c_str());
        ASSERT_NE(d, nullptr);
        size_t entries = 0;
        while (dirent* e = ::readdir(d))
            entries += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
        ::closedir(d);
        EXPECT_EQ(entries, 0u);
        EXPECT_NE(hk::test::ReadLogFile().find("Refused a symbolic link in place of a storage folder"),
                  std::string::npos);
        ::unlink(c.link.c_str());
    }
    // Outside the storage root a link to a folder is a folder.
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "alias").c_str()), 0);
    EXPECT_TRUE(FSHandler::IsDir(tmp / "alias"));
    EXPECT_EQ(FSHandler::MkPath(tmp / "alias/sub", 0755), 0);
    EXPECT_TRUE(FSHandler::IsDir(tmp / "real/sub"));
}

// Leftovers of interrupted replacing writes go, in the root and in every
// folder below it; a leftover whose writer may still run stays.
TEST_F(FSHandlerTest, LeftoverTemporariesAreRemoved) {
    const std::string store = FSHandler::GetStoragePath();
    FSHandler::Delete(store);
    ASSERT_TRUE(FSHandler::CreateDirectory("web"));
    ASSERT_TRUE(FSHandler::CreateDirectory("kvStore/deep"));
    // A writer that runs this same program: a child that waits on a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        char c;
        ::close(fds[1]);
        _exit(::read(fds[0], &c, 1) < 0 ? 1 : 0);
    }
    ::close(fds[0]);
    pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string liveId = std::to_string(live), goneId = std::to_string(gone);
    struct Case {
        std::string name;
        bool removed;
    };
    std::vector<Case> cases = {
        {"pluginStore.json.tmp-" + goneId + "-0", true},
        {"web/homekit.html.tmp-" + goneId + "-17", true},
        {"kvStore/deep/x.tmp-" + goneId + "-3", true},
        {"pluginStore.json.tmp-99999999999-1", true},
        {"pluginStore.json.tmp-0-1", true},
        {"pluginStore.json.tmp-" + liveId + "-2", false},
        {"web/homekit.svg.tmp-" + liveId + "-0", false},
        {"notes.tmp-abc-1", false},
        {"notes.tmp-12", false},
        {"notes.tmp-12-", false},
        {".tmp-" + goneId + "-1", false},
        {"pluginStore.json", false},
    };
    // A running process of another program is no writer of ours.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(hk::test::WaitUntil(
        [&] { return ReadWholeFile("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }));
    cases.push_back({"pluginStoreOther.json.tmp-" + std::to_string(other) + "-4", true});
    for (const Case& c : cases) ASSERT_TRUE(WriteWholeFile(store + c.name, "partial"));
    // A link with such a name is never removed (nor followed).
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (store + "web/a.tmp-" + goneId + "-1").c_str()), 0);
    hk::test::ClearLogFile();
    EXPECT_EQ(FSHandler::RemoveLeftoverTemporaries(),
              static_cast<size_t>(
                  std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.removed; })));
    for (const Case& c : cases) EXPECT_EQ(::access((store + c.name).c_str(), F_OK) != 0, c.removed) << c.name;
    struct stat st {};
    EXPECT_EQ(::lstat((store + "web/a.tmp-" + goneId + "-1").c_str(), &st), 0);
    EXPECT_NE(hk::test::ReadLogFile().find("leftover temporary files"), std::string::npos);
    ::kill(other, SIGKILL);
    ASSERT_EQ(::waitpid(other, nullptr, 0), other);
    // Once the writer has ended, its leftovers go too.
    ::close(fds[1]);
    ASSERT_EQ(::waitpid(live, nullptr, 0), live);
    EXPECT_EQ(FSHandler::RemoveLeftoverTemporaries(), 2u);
    // This process's own: stale only while it has not written yet.
    const std::string own = store + "pluginStore.json.tmp-" + std::to_string(::getpid()) + "-5";
    ASSERT_TRUE(WriteWholeFile(own, "partial"));
    ASSERT_TRUE(FSHandler::Write("written", "x", 1, false));
    EXPECT_EQ(FSHandler::RemoveLeftoverTemporaries(), 0u);
    EXPECT_EQ(::access(own.c_str(), F_OK), 0);
}

TEST_F(FSHandlerTest, WriteFileHelper) {
    const std::string f = tmp / "deep/er/token.json";
    EXPECT_TRUE(zk::plugin::WriteFile(f, "one", false));
    EXPECT_TRUE(zk::plugin::WriteFile(f, "+two", true));
    EXPECT_EQ(zk::plugin::ReadFileToString(f), "one+two");
    EXPECT_EQ(zk::plugin::ReadFileToString(tmp / "none"), "");
    ASSERT_TRUE(WriteWholeFile(tmp / "plain", "x"));
    EXPECT_FALSE(zk::plugin::WriteFile(tmp / "plain/under", "y", false));
}

}  // namespace
