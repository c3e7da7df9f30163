/*
 * Checks the key-value store that keeps each record in a file of its own, named after domain and
 * key as two hex numbers, in a folder only the owner may enter. A write goes to a file ending in
 * -tmp first and is then renamed, so the tests look at what is left after success, after stale
 * files and after a crash in between. Others cover links and mount points in the store's place,
 * the names that enumeration accepts, and the token record, which must not reach a file. No hooks
 * are set here, so the calls reach the file code directly.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hap/api/HAPPlatformKeyValueStore.h"
#include "homekit/KeyValueStore.h"
#include "support/TestRoot.h"

namespace {

// Creating the store does not make its folder; that happens on the first Set. Tests that place
// files by hand therefore have to call mkdir first.
class KVStore : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "kv";
        HAPPlatformKeyValueStoreOptions o{root.c_str()};
        ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&store, &o), kHAPError_None);
    }
    HAPError Set(uint8_t d, uint8_t k, const std::string& v) {
        return HAPPlatformKeyValueStoreSet(&store, d, k, v.data(), v.size());
    }
    std::string Get(uint8_t d, uint8_t k, size_t max = 64, bool* foundOut = nullptr) {
        std::vector<char> buf(max + 1, 0);
        size_t n = 0;
        bool found = false;
        EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, d, k, buf.data(), max, &n, &found), kHAPError_None);
        if (foundOut) *foundOut = found;
        return found ? std::string(buf.data(), n) : "<none>";
    }
    // The callback is a plain function pointer and cannot capture, so the list travels through the
    // context argument. The keys are sorted because a folder lists its entries in no fixed order,
    // but duplicates are kept and would show.
    std::vector<int> Keys(uint8_t d) {
        std::vector<int> keys;
        EXPECT_EQ(HAPPlatformKeyValueStoreEnumerate(
                      &store, d,
                      [](void* ctx, HAPPlatformKeyValueStore*, uint8_t, uint8_t key, bool*) {
                          static_cast<std::vector<int>*>(ctx)->push_back(key);
                          return kHAPError_None;
                      },
                      &keys),
                  kHAPError_None);
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    void Touch(const std::string& name) { ASSERT_TRUE(hk::test::WriteWholeFile(root + "/" + name, "x")); }
    // The mask keeps the set-id and sticky bits too, so an unexpected one fails the comparison. A
    // missing path gives 0, which matches no expected mode.
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    hk::test::TempDir dir;
    std::string root;
    HAPPlatformKeyValueStore store{};
};

TEST_F(KVStore, SetGetRemoveAndModes) {
    // With this umask, files made with the usual default modes would come out as 0755 and 0644, so
    // 0700 and 0600 can only come from the store itself. The old mask is put back at once, as it
    // belongs to the whole process.
    mode_t old = umask(022);
    EXPECT_EQ(Get(0x90, 0x20), "<none>");
    ASSERT_EQ(Set(0x90, 0x20, "one"), kHAPError_None);
    umask(old);
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/90.20"), 0600u);
    EXPECT_EQ(Get(0x90, 0x20), "one");
    ASSERT_EQ(Set(0x90, 0x20, "second"), kHAPError_None);
    EXPECT_EQ(Get(0x90, 0x20, 3), "sec");  // cut at maxBytes
    EXPECT_EQ(access((root + "/90.20-tmp").c_str(), F_OK), -1);
    ASSERT_EQ(HAPPlatformKeyValueStoreRemove(&store, 0x90, 0x20), kHAPError_None);
    EXPECT_EQ(Get(0x90, 0x20), "<none>");
    EXPECT_EQ(HAPPlatformKeyValueStoreRemove(&store, 0x90, 0x20), kHAPError_None);  // missing is fine
    // Found without reading.
    ASSERT_EQ(Set(0xAB, 0x0C, ""), kHAPError_None);
    // The file name uses two upper-case hex digits on each side of the dot.
    EXPECT_EQ(access((root + "/AB.0C").c_str(), F_OK), 0);
    bool found = false;
    // Null for the buffer and the size is allowed when maxBytes is 0: the call then only tells
    // whether the record exists. An empty record counts as found.
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 0xAB, 0x0C, nullptr, 0, nullptr, &found), kHAPError_None);
    EXPECT_TRUE(found);
    EXPECT_EQ(zk::homekit::KVRecordName(0xAB, 0x0C), "AB.0C");
}

// Whatever stands at a record's name is gone after its removal: a folder put
// there by hand goes with all it holds, links in it removed and never
// followed. Another file system mounted there is left whole, and the removal
// fails.
TEST_F(KVStore, RemoveTakesAFolderAtTheRecordsNameButNoMountPoint) {
    hk::test::TempDir outside;
    ASSERT_TRUE(hk::test::WriteWholeFile(outside / "keep", "keep"));
    ASSERT_EQ(Set(0x90, 0x01, "key"), kHAPError_None);
    const std::string folder = root + "/90.02";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string deep = folder;
    // Builds three nested folders with a file beside each, so the removal has to work through
    // several levels.
    for (int i = 0; i < 3; i++) {
        deep += "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        ASSERT_TRUE(hk::test::WriteWholeFile(deep + "-file", "x"));
    }
    ASSERT_EQ(symlink(outside.path().c_str(), (folder + "/to-outside").c_str()), 0);
    // This link leads back into the store: a removal that followed it would delete 90.01, which is
    // read again below.
    ASSERT_EQ(symlink(root.c_str(), (deep + "-to-store").c_str()), 0);
    bool found = false;
    char buf[8];
    size_t n = 0;
    // A folder at the record's name is an error for a read, not a missing record.
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 0x90, 0x02, buf, sizeof buf, &n, &found),
              kHAPError_Unknown);
    ASSERT_EQ(HAPPlatformKeyValueStoreRemove(&store, 0x90, 0x02), kHAPError_None);
    EXPECT_EQ(access(folder.c_str(), F_OK), -1);
    EXPECT_EQ(Get(0x90, 0x02), "<none>");
    EXPECT_EQ(Get(0x90, 0x01), "key");
    EXPECT_EQ(hk::test::ReadWholeFile(outside / "keep"), "keep");

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Mounting needs privileges that a test run may lack. The folder is then removed and the rest
    // skipped, while the checks above have already counted.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        rmdir(folder.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Undone in a destructor so that it also happens when an ASSERT leaves the test early. It runs
    // before the fixture's temporary folder is deleted, which could not be cleared with a file
    // system still mounted in it.
    struct Unmount {
        std::string at;
        ~Unmount() {
            umount2(at.c_str(), MNT_DETACH);
            rmdir(at.c_str());
        }
    } unmount{folder};
    ASSERT_TRUE(hk::test::WriteWholeFile(folder + "/theirs", "theirs"));
    hk::test::ClearLogFile();
    EXPECT_EQ(HAPPlatformKeyValueStoreRemove(&store, 0x90, 0x02), kHAPError_Unknown);
    EXPECT_EQ(hk::test::ReadWholeFile(folder + "/theirs"), "theirs");
    EXPECT_NE(hk::test::ReadLogFile().find("Failed to remove the folder at 90.02: "), std::string::npos);
}

TEST_F(KVStore, AWiderFolderIsMadeOwnerOnly) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The mode given to mkdir is narrowed by the umask, so it is set again explicitly to be sure
    // of the starting point.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    HAPPlatformKeyValueStoreOptions o{root.c_str()};
    ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&store, &o), kHAPError_None);
    EXPECT_EQ(Mode(root), 0700u);
    // Widened again after Create, so this shows that a Set tightens the folder as well and does
    // not rely on the earlier check.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    ASSERT_EQ(Set(0x90, 0x20, "one"), kHAPError_None);
    EXPECT_EQ(Mode(root), 0700u);
}

TEST_F(KVStore, SetCreatesEveryMissingFolderLevel) {
    // The storage root itself may not exist yet on a first start.
    const std::string deep = dir / "addonData/plugin/kvStore";
    HAPPlatformKeyValueStoreOptions o{deep.c_str()};
    HAPPlatformKeyValueStore deepStore{};
    ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&deepStore, &o), kHAPError_None);
    mode_t old = umask(022);
    ASSERT_EQ(HAPPlatformKeyValueStoreSet(&deepStore, 0xA0, 0x00, "p", 1), kHAPError_None);
    umask(old);
    EXPECT_EQ(hk::test::ReadWholeFile(deep + "/A0.00"), "p");
    EXPECT_EQ(Mode(deep), 0700u);
    // Only the store's own folder is closed to others; the levels above it get the ordinary mode,
    // 0777 less the umask 022.
    EXPECT_EQ(Mode(dir / "addonData/plugin"), 0755u);
}

// A link in the folder's place is refused by every operation: nothing is
// read, written, listed or removed through it, and its target's mode stays.
TEST_F(KVStore, FolderLinkIsNeverFollowed) {
    hk::test::TempDir target;
    ASSERT_EQ(chmod(target.path().c_str(), 0755), 0);
    ASSERT_TRUE(hk::test::WriteWholeFile(target / "40.10", "theirs"));
    // The link can only be made if nothing stands at its path. The result is not checked because
    // the folder usually does not exist yet.
    rmdir(root.c_str());
    ASSERT_EQ(symlink(target.path().c_str(), root.c_str()), 0);
    hk::test::ClearLogFile();
    HAPPlatformKeyValueStore linked{};
    HAPPlatformKeyValueStoreOptions o{root.c_str()};
    EXPECT_EQ(HAPPlatformKeyValueStoreCreate(&linked, &o), kHAPError_Unknown);
    // This store was created in SetUp, before the link existed, so each operation has to check the
    // folder again. 40.10 exists behind the link and 40.11 does not, which covers both overwriting
    // and creating.
    EXPECT_EQ(Set(0x40, 0x10, "ours"), kHAPError_Unknown);
    EXPECT_EQ(Set(0x40, 0x11, "ours"), kHAPError_Unknown);
    char buf[16];
    size_t n = 0;
    // Starts as true so that the check below proves that a refused read sets it to false.
    bool found = true;
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 0x40, 0x10, buf, sizeof buf, &n, &found),
              kHAPError_Unknown);
    EXPECT_FALSE(found);
    EXPECT_EQ(HAPPlatformKeyValueStoreRemove(&store, 0x40, 0x10), kHAPError_Unknown);
    EXPECT_EQ(HAPPlatformKeyValueStorePurgeDomain(&store, 0x40), kHAPError_Unknown);
    EXPECT_EQ(hk::test::ReadWholeFile(target / "40.10"), "theirs");
    EXPECT_NE(access((target / "40.11").c_str(), F_OK), 0);
    EXPECT_EQ(Mode(target.path()), 0755u);
    EXPECT_NE(hk::test::ReadLogFile().find("Refused the key-value folder, it is a symbolic link"),
              std::string::npos);
    unlink(root.c_str());
}

TEST_F(KVStore, BadArgumentsAnswerUnknown) {
    char buf[4];
    size_t n;
    bool found;
    EXPECT_EQ(HAPPlatformKeyValueStoreCreate(nullptr, nullptr), kHAPError_Unknown);
    HAPPlatformKeyValueStoreOptions none{nullptr};
    HAPPlatformKeyValueStore s{};
    EXPECT_EQ(HAPPlatformKeyValueStoreCreate(&s, &none), kHAPError_Unknown);
    // Each of the three calls lacks one output that a read with room for 4 bytes needs: the
    // buffer, the size, or the found flag.
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 1, 1, nullptr, 4, &n, &found), kHAPError_Unknown);
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 1, 1, buf, 4, nullptr, &found), kHAPError_Unknown);
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&store, 1, 1, buf, 4, &n, nullptr), kHAPError_Unknown);
    // A null pointer is refused even with length 0; an empty record is written with a valid
    // pointer.
    EXPECT_EQ(HAPPlatformKeyValueStoreSet(&store, 1, 1, nullptr, 0), kHAPError_Unknown);
    EXPECT_EQ(HAPPlatformKeyValueStoreEnumerate(&store, 1, nullptr, nullptr), kHAPError_Unknown);
    // Longer than the 4096 bytes Linux accepts for a path. Create still succeeds, so the error has
    // to come from the operations that use the path.
    std::string longRoot(4100, 'r');
    HAPPlatformKeyValueStoreOptions lo{longRoot.c_str()};
    ASSERT_EQ(HAPPlatformKeyValueStoreCreate(&s, &lo), kHAPError_None);
    EXPECT_EQ(HAPPlatformKeyValueStoreSet(&s, 1, 1, "x", 1), kHAPError_Unknown);
    EXPECT_EQ(HAPPlatformKeyValueStoreGet(&s, 1, 1, buf, 4, &n, &found), kHAPError_Unknown);
}

// Without a hook the token has nowhere to go but the disk, so the write must fail and leave
// neither the record nor its temporary file.
TEST_F(KVStore, TokenNeverReachesAFileWithoutHook) {
    hk::test::ClearLogFile();
    EXPECT_EQ(Set(0x40, 0x21, "secret-token-bytes"), kHAPError_Unknown);
    EXPECT_EQ(access((root + "/40.21").c_str(), F_OK), -1);
    EXPECT_EQ(access((root + "/40.21-tmp").c_str(), F_OK), -1);
    // A file placed there by hand is not served either.
    mkdir(root.c_str(), 0700);
    Touch("40.21");
    // The file exists, yet the read answers success with nothing found, so the caller sees no
    // token instead of an error.
    EXPECT_EQ(Get(0x40, 0x21), "<none>");
    std::string log = hk::test::ReadLogFile();
    // The log names the record that was refused but must not contain its bytes.
    EXPECT_NE(log.find("40.21"), std::string::npos);
    EXPECT_EQ(log.find("secret-token-bytes"), std::string::npos);
}

TEST_F(KVStore, EnumerateNameRules) {
    EXPECT_EQ(Keys(0x40), std::vector<int>{});  // missing folder: success, nothing
    mkdir(root.c_str(), 0700);
    // A side may have one or two hex digits in either case, so 40.1 is key 0x01 and 4a.0b belongs
    // to domain 0x4A. A space or a plus sign would pass a lenient number parser: if the name with
    // the leading space were accepted, 0x01 would be listed twice. Three digits, an empty side and
    // the -tmp ending are refused too.
    for (const char* name : {"40.1", "40.10", "40.123", "x.yz", "100.01", "40.10-tmp", " 40.01", "+4.01",
                             "40.+1", "40.", ".40", "4a.0b", "4A.0C", "A0.00", "A0.01"}) {
        Touch(name);
    }
    EXPECT_EQ(Keys(0x40), (std::vector<int>{0x01, 0x10}));
    EXPECT_EQ(Keys(0x4A), (std::vector<int>{0x0B, 0x0C}));
    EXPECT_EQ(Keys(0xA0), (std::vector<int>{0x00, 0x01}));
}

TEST_F(KVStore, EnumerateStopsOnFailureOrRequest) {
    // Three records, so a single call proves that the enumeration really stopped early.
    for (int k = 0; k < 3; k++) ASSERT_EQ(Set(0xA0, static_cast<uint8_t>(k), "p"), kHAPError_None);
    int calls = 0;
    EXPECT_EQ(HAPPlatformKeyValueStoreEnumerate(
                  &store, 0xA0,
                  [](void* c, HAPPlatformKeyValueStore*, uint8_t, uint8_t, bool*) {
                      ++*static_cast<int*>(c);
                      return kHAPError_Unknown;
                  },
                  &calls),
              kHAPError_Unknown);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Both ways end after one call but answer differently: an error from the callback is passed on
    // to the caller, while clearing the flag is a normal end and gives success.
    EXPECT_EQ(HAPPlatformKeyValueStoreEnumerate(
                  &store, 0xA0,
                  [](void* c, HAPPlatformKeyValueStore*, uint8_t, uint8_t, bool* more) {
                      ++*static_cast<int*>(c);
                      *more = false;
                      return kHAPError_None;
                  },
                  &calls),
              kHAPError_None);
    EXPECT_EQ(calls, 1);
}

TEST_F(KVStore, PurgeOnlyItsDomain) {
    for (int k = 0; k < 5; k++) ASSERT_EQ(Set(0xA0, static_cast<uint8_t>(k), "pairing"), kHAPError_None);
    ASSERT_EQ(Set(0x90, 0x20, "cn"), kHAPError_None);
    ASSERT_EQ(Set(0x40, 0x12, "code"), kHAPError_None);
    // Clearing the pairings empties domain 0xA0 and must leave the records of other domains in the
    // same folder alone.
    ASSERT_EQ(HAPKeystoreClearPairings(&store), kHAPError_None);
    EXPECT_EQ(Keys(0xA0), std::vector<int>{});
    EXPECT_EQ(Get(0x90, 0x20), "cn");
    ASSERT_EQ(HAPPlatformKeyValueStorePurgeDomain(&store, 0x40), kHAPError_None);
    EXPECT_EQ(Get(0x40, 0x12), "<none>");
    EXPECT_EQ(Get(0x90, 0x20), "cn");
}

TEST_F(KVStore, StaleTemporaryFilesAreReplaced) {
    ASSERT_EQ(Set(0x90, 0x20, "old"), kHAPError_None);
    // A symlink "-tmp" pointing at a victim: the victim stays untouched.
    std::string victim = dir / "victim";
    ASSERT_TRUE(hk::test::WriteWholeFile(victim, "precious"));
    // A write that opened this name as it stands would go through the link and overwrite the
    // victim. The link itself has to be removed and a new file made in its place.
    ASSERT_EQ(symlink(victim.c_str(), (root + "/90.20-tmp").c_str()), 0);
    ASSERT_EQ(Set(0x90, 0x20, "new"), kHAPError_None);
    EXPECT_EQ(hk::test::ReadWholeFile(victim), "precious");
    EXPECT_EQ(Get(0x90, 0x20), "new");
    EXPECT_EQ(access((root + "/90.20-tmp").c_str(), F_OK), -1);
    EXPECT_EQ(Mode(root + "/90.20"), 0600u);
}

TEST_F(KVStore, ReadOnlyStaleTemporaryFileAsUnprivilegedUser) {
    // As root a 0400 file can be opened anyway; the case needs a plain user.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The user is changed in a child process because giving up root cannot be undone. The child
    // leaves through _exit, so it runs none of the parent's cleanup, which would delete the
    // temporary folder. Each step has its own exit code, so the status tells which one failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: after setuid the process no longer has the right to
        // change it. A run that is not root already is a plain user and skips this.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        HAPPlatformKeyValueStoreOptions o{root.c_str()};
        HAPPlatformKeyValueStore s{};
        if (HAPPlatformKeyValueStoreCreate(&s, &o) != 0) _exit(11);
        if (HAPPlatformKeyValueStoreSet(&s, 0xA0, 0x01, "old", 3) != 0) _exit(12);
        std::string tmp = root + "/A0.01-tmp";
        // The owner cannot open a 0400 file for writing either, but may delete it, as that depends
        // on the folder. The Set below can only succeed by removing the file first.
        if (!hk::test::WriteWholeFile(tmp, "stale") || chmod(tmp.c_str(), 0400) != 0) _exit(13);
        if (access(tmp.c_str(), W_OK) == 0) _exit(14);  // would prove nothing
        if (HAPPlatformKeyValueStoreSet(&s, 0xA0, 0x01, "new", 3) != 0) _exit(15);
        if (hk::test::ReadWholeFile(root + "/A0.01") != "new") _exit(16);
        if (access(tmp.c_str(), F_OK) == 0) _exit(17);
        struct stat st {};
        if (stat((root + "/A0.01").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) _exit(18);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KVStore, CrashBeforeRenameKeepsTheOldRecord) {
    ASSERT_EQ(Set(0x90, 0x20, "old"), kHAPError_None);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The callback ends the child at the first fault point reached, like a crash with no
        // cleanup. It is set after the fork, so the parent's store is not affected.
        HAPPlatformKeyValueStoreSetFaultPointForTests([](const char*) { _exit(42); });
        Set(0x90, 0x20, "torn");
        // Reached only if no fault point fired; the parent would then see 0 instead of 42 and
        // fail.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(Get(0x90, 0x20), "old");
    EXPECT_EQ(access((root + "/90.20-tmp").c_str(), F_OK), 0);  // what the crash left
    // The leftover temporary file must not block the next write, which replaces it and leaves none
    // behind.
    ASSERT_EQ(Set(0x90, 0x20, "next"), kHAPError_None);
    EXPECT_EQ(Get(0x90, 0x20), "next");
    EXPECT_EQ(access((root + "/90.20-tmp").c_str(), F_OK), -1);
}

}  // namespace
