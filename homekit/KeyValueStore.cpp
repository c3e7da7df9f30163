/*
 * Keeps records as files in one folder and gives the HAP layer get, set, remove and list over
 * them. Get and Set ask an optional hook first, and its true answer ends the call; removing and
 * listing look only at the folder. A write goes to a "-tmp" file that is synced and then renamed
 * over the record, so a crash leaves the old value or the new one. Purging a domain is a listing
 * whose callback removes each key. A symbolic link in place of the folder is refused.
 */
#include "homekit/KeyValueStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace {
constexpr size_t kMaxPath = 4096;
const char kTag[] = "KVStore";

// Atomic, so that a test may set or clear it while another thread writes a record; null means no
// fault point.
std::atomic<void (*)(const char*)> g_faultPoint{nullptr};

// The one record kept off the disk: when no hook takes it, Get reports it as not found and Set
// fails.
bool IsToken(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key) {
    return domain == kHAPKeyValueStoreDomain_Provisioning &&
           key == kHAPKeyValueStoreKey_Provisioning_MFiToken;
}

void LogErrno(const char* what, HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
              int err) {
    zk::homekit::CLog::Instance()->e(
        kTag, std::string(what) + " " + zk::homekit::KVRecordName(domain, key) + ": " + std::strerror(err));
}

bool RecordPath(const HAPPlatformKeyValueStore* store, HAPPlatformKeyValueStoreDomain domain,
                HAPPlatformKeyValueStoreKey key, char (&path)[kMaxPath]) {
    int n = std::snprintf(path, sizeof path, "%s/%02X.%02X", store->rootDirectory,
                          static_cast<unsigned>(domain), static_cast<unsigned>(key));
    // snprintf answers the length it wanted, without the end mark, so a length equal to the buffer
    // size already means a cut path. False keeps a cut name from being opened or removed as some
    // other file.
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void LogLinkRefused(const char* folder) {
    zk::homekit::CLog::Instance()->e(
        kTag, std::string("Refused the key-value folder, it is a symbolic link: ") + folder);
}

// Records are read and removed only in a folder that is no symbolic link.
bool FolderIsLink(const char* folder) {
    struct stat st {};
    // A folder that cannot be examined, a missing one included, counts as no link; the caller's
    // own access then meets the error.
    if (lstat(folder, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    LogLinkRefused(folder);
    return true;
}

// The folder holds pairing keys: only the owner may list or enter it, also
// when it was made earlier with a wider mode. Opened without following a
// link, so that the mode of a link's target is never changed; a link is
// refused. A missing folder passes (it is made on the first write).
bool RestrictFolder(const char* folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link gives ELOOP or, to a folder, ENOTDIR. Nothing else is to be
        // restricted: a missing or unusable folder fails the record
        // operations themselves.
        return !FolderIsLink(folder);
    }
    struct stat st {};
    // 077 masks the rights of group and others: 0755 leaves 055 and is narrowed to 0700, while
    // 0700 leaves 0 and is not touched. Working on fd instead of the path keeps the check and the
    // change on the same folder.
    bool ok = fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(fd, 0700) == 0);
    int err = errno;
    close(fd);
    if (!ok) {
        zk::homekit::CLog::Instance()->e(
            kTag, std::string("Failed to restrict the key-value folder: ") + std::strerror(err));
    }
    return ok;
}

// Deepest folder level that a removal enters.
constexpr int kMaxRemovalDepth = 32;

// Removes everything in the open folder `fd` (closed here): links are removed,
// never followed, and no other file system is entered (a mount point fails
// the removal, with nothing of it touched). errno tells why it failed.
bool RemoveFolderContents(int fd, dev_t device, int depth) {
    struct stat st {};
    // All checks come before anything is deleted. The record's own folder is depth 0, so levels 0
    // to 32 are entered and one at 33 gives ELOOP; a device other than that of the store's folder
    // gives EXDEV.
    int refusal = 0;
    if (depth > kMaxRemovalDepth)
        refusal = ELOOP;
    else if (fstat(fd, &st) != 0)
        refusal = errno;
    else if (st.st_dev != device)
        refusal = EXDEV;
    if (refusal) {
        close(fd);
        errno = refusal;
        return false;
    }
    // On success the stream owns fd and closedir closes it; on failure it must still be closed
    // here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    // Names are gathered before the first unlink, because POSIX leaves open what readdir returns
    // for entries that change during the scan.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    bool ok = true;
    for (const std::string& name : names) {
        // Files and links go here, a link without touching its target. An entry that is already
        // gone counts as removed; a folder fails and is handled below.
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0 || errno == ENOENT) continue;
        struct stat entry {};
        // Anything but a real folder that could not be unlinked ends the removal; the entries
        // before it are already gone by then.
        if (fstatat(dirfd(dir), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) {
            ok = false;
            break;
        }
        int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The subfolder must be emptied before AT_REMOVEDIR can remove it. The recursive call
        // closes sub whatever its result, so there is no close here.
        if (sub < 0 || !RemoveFolderContents(sub, device, depth + 1) ||
            unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
            ok = false;
            break;
        }
    }
    int err = errno;
    closedir(dir);
    errno = err;
    return ok;
}

// Removes the folder `name` in the store's folder with all it holds.
bool RemoveFolderRecord(const char* folder, const char* name) {
    int parent = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return false;
    struct stat st {};
    int fd = -1;
    // The && chain fixes the order: read the parent's device, open the folder, empty it, remove
    // it. Since the parent's device is handed down, a record folder that is itself a mount point
    // of another file system is refused.
    bool ok = fstat(parent, &st) == 0 &&
              (fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0 &&
              RemoveFolderContents(fd, st.st_dev, 0) && unlinkat(parent, name, AT_REMOVEDIR) == 0;
    int err = errno;
    close(parent);
    errno = err;
    return ok;
}

// Parses 1-2 hex digits; answers the number of characters read (0: none).
size_t ParseHexByte(const char* s, unsigned* value) {
    // Stops at the first character that is no digit, so it cannot run past the end of the string:
    // "AB." gives 171 and 2 characters, "C." gives 12 and 1, "." gives 0 and 0.
    size_t i = 0;
    *value = 0;
    while (i < 2 && HexDigit(s[i]) >= 0) *value = *value * 16 + static_cast<unsigned>(HexDigit(s[i++]));
    return i;
}
}  // namespace

namespace zk::homekit {

// Must give the same name as RecordPath, because Remove uses it to delete a folder found at that
// path.
std::string KVRecordName(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key) {
    char name[8];
    std::snprintf(name, sizeof name, "%02X.%02X", static_cast<unsigned>(domain), static_cast<unsigned>(key));
    return name;
}

bool KVParseRecordName(const char* name, HAPPlatformKeyValueStoreDomain* domain,
                       HAPPlatformKeyValueStoreKey* key) {
    unsigned d, k;
    // For "AB.0C", i is 2, name[2] is the dot, j is 2 and name[5] is the end. For "AB.0C-tmp",
    // name[5] is "-", so a leftover temporary file is never taken for a record. The outputs are
    // written only on success.
    size_t i = ParseHexByte(name, &d);
    if (i == 0 || name[i] != '.') return false;
    size_t j = ParseHexByte(name + i + 1, &k);
    if (j == 0 || name[i + 1 + j] != '\0') return false;
    *domain = static_cast<HAPPlatformKeyValueStoreDomain>(d);
    *key = static_cast<HAPPlatformKeyValueStoreKey>(k);
    return true;
}

}  // namespace zk::homekit

void HAPPlatformKeyValueStoreSetFaultPointForTests(void (*faultPoint)(const char* temporaryPath)) {
    g_faultPoint.store(faultPoint);
}

HAPError HAPPlatformKeyValueStoreCreate(HAPPlatformKeyValueStore* keyValueStore,
                                        const HAPPlatformKeyValueStoreOptions* options) {
    if (!keyValueStore || !options || !options->rootDirectory) return kHAPError_Unknown;
    // Only the pointer is kept, so the caller's string must outlive the store. Hooks have to be
    // installed after this call, as it clears both.
    keyValueStore->rootDirectory = options->rootDirectory;
    keyValueStore->setHook = nullptr;
    keyValueStore->getHook = nullptr;
    return RestrictFolder(options->rootDirectory) ? kHAPError_None : kHAPError_Unknown;
}

HAPError HAPPlatformKeyValueStoreGet(HAPPlatformKeyValueStore* keyValueStore,
                                     HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                     void* bytes, size_t maxBytes, size_t* numBytes, bool* found) {
    // bytes and numBytes come together or not at all. With both null and maxBytes 0 the call only
    // tells whether the record exists.
    if (!keyValueStore || !keyValueStore->rootDirectory || !found || (maxBytes && !bytes) ||
        (!bytes != !numBytes)) {
        return kHAPError_Unknown;
    }
    *found = false;
    if (numBytes) *numBytes = 0;
    // True from the hook is final, even with found left false; false moves on to the file.
    if (keyValueStore->getHook && keyValueStore->getHook(domain, key, bytes, maxBytes, numBytes, found)) {
        return kHAPError_None;
    }
    // The software token is never read from (or written to) a file.
    if (IsToken(domain, key)) return kHAPError_None;
    char path[kMaxPath];
    if (!RecordPath(keyValueStore, domain, key, path) || FolderIsLink(keyValueStore->rootDirectory)) {
        return kHAPError_Unknown;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing record is no error: the caller gets success with found still false.
        if (errno == ENOENT) return kHAPError_None;
        LogErrno("Failed to open record", domain, key, errno);
        return kHAPError_Unknown;
    }
    *found = true;
    size_t total = 0;
    uint8_t* out = static_cast<uint8_t*>(bytes);
    // read may deliver less than asked for, so it repeats until the buffer is full or the file
    // ends; EINTR only means that a signal came in between. A longer record is cut without an
    // error: with maxBytes 32 and a file of 40 bytes, numBytes becomes 32.
    while (bytes && total < maxBytes) {
        ssize_t n = read(fd, out + total, maxBytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogErrno("Failed to read record", domain, key, errno);
            close(fd);
            *found = false;
            return kHAPError_Unknown;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    if (numBytes) *numBytes = total;
    return kHAPError_None;
}

HAPError HAPPlatformKeyValueStoreSet(HAPPlatformKeyValueStore* keyValueStore,
                                     HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                     const void* bytes, size_t numBytes) {
    // Unlike in Get, null bytes are refused here even when numBytes is 0.
    if (!keyValueStore || !keyValueStore->rootDirectory || !bytes) return kHAPError_Unknown;
    if (keyValueStore->setHook && keyValueStore->setHook(domain, key, bytes, numBytes)) return kHAPError_None;
    if (IsToken(domain, key)) {
        zk::homekit::CLog::Instance()->e(kTag, "No handler for record " +
                                                   zk::homekit::KVRecordName(domain, key) +
                                                   ", it is never written to a file");
        return kHAPError_Unknown;
    }
    char path[kMaxPath], tmp[kMaxPath];
    if (!RecordPath(keyValueStore, domain, key, path)) return kHAPError_Unknown;
    // The temporary file lies beside the record because rename cannot cross file systems.
    int n = std::snprintf(tmp, sizeof tmp, "%s-tmp", path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof tmp) return kHAPError_Unknown;
    const char* folder = keyValueStore->rootDirectory;
    // The levels above are created like the plugin's other folders; the
    // store's own folder is the owner's alone.
    std::string parent = zk::plugin::GetDirectoryOfFile(folder);
    if (!parent.empty() && zk::plugin::MkPath(parent, 0777) != 0) {
        LogErrno("Failed to create the folders above the folder for", domain, key, errno);
        return kHAPError_Unknown;
    }
    // mkdir never follows a link; RestrictFolder refuses one that is there.
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
        LogErrno("Failed to create the folder for", domain, key, errno);
        return kHAPError_Unknown;
    }
    // Runs on every write, so a folder that was widened or replaced by a link since Create is
    // caught before a record goes into it.
    if (!RestrictFolder(folder)) return kHAPError_Unknown;
    // A "-tmp" left by a crash may be read-only or a symlink: never reuse it.
    if (unlink(tmp) != 0 && errno != ENOENT) {
        LogErrno("Failed to remove a stale temporary file of", domain, key, errno);
        return kHAPError_Unknown;
    }
    // O_EXCL fails if something took the name after the unlink. Mode 0600 holds from the moment of
    // creation, so other users cannot open the file while it is being filled.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LogErrno("Failed to create the temporary file of", domain, key, errno);
        return kHAPError_Unknown;
    }
    // Names the stage for the log line. Later stages run only while ok holds, so the first failure
    // is the one reported.
    const char* step = "write";
    bool ok = zk::plugin::WriteAllToFd(fd, bytes, numBytes);
    // The content must be on disk before the rename; otherwise a power loss could leave the
    // record's name on a file whose bytes were never stored.
    if (ok && !(ok = fsync(fd) == 0)) step = "sync";
    int err = errno;
    // The descriptor is closed in either case, but a close error counts only when nothing failed
    // before it; errno was saved above because close may change it.
    if (close(fd) != 0 && ok) {
        ok = false;
        step = "close";
        err = errno;
    }
    if (ok && !(ok = zk::plugin::SyncDirectory(folder))) {
        step = "sync the folder of";
        err = errno;
    }
    if (ok) {
        // Here the temporary file is complete and the old record still in place, which is the
        // state a crash just before the swap would leave.
        if (auto fault = g_faultPoint.load()) fault(tmp);
        // rename replaces an existing record in one step, so a reader opens either the whole old
        // file or the whole new one.
        if (!(ok = rename(tmp, path) == 0)) {
            step = "rename";
            err = errno;
        }
    }
    // Makes the rename itself durable. A failure here is reported although the new value already
    // stands at the record's name; the unlink below then finds no temporary file.
    if (ok && !(ok = zk::plugin::SyncDirectory(folder))) {
        step = "sync the folder of";
        err = errno;
    }
    if (!ok) {
        LogErrno((std::string("Failed to ") + step).c_str(), domain, key, err);
        unlink(tmp);
        return kHAPError_Unknown;
    }
    return kHAPError_None;
}

HAPError HAPPlatformKeyValueStoreRemove(HAPPlatformKeyValueStore* keyValueStore,
                                        HAPPlatformKeyValueStoreDomain domain,
                                        HAPPlatformKeyValueStoreKey key) {
    if (!keyValueStore || !keyValueStore->rootDirectory) return kHAPError_Unknown;
    char path[kMaxPath];
    if (!RecordPath(keyValueStore, domain, key, path) || FolderIsLink(keyValueStore->rootDirectory)) {
        return kHAPError_Unknown;
    }
    if (unlink(path) != 0) {
        // Removing a record that is not there succeeds, without a sync since nothing changed.
        if (errno == ENOENT) return kHAPError_None;
        // Kept because lstat may overwrite errno, while the log line should tell why unlink
        // failed.
        int err = errno;
        // The store never makes a folder; one at a record's name goes with all
        // it holds, so that nothing stands there afterwards.
        struct stat st {};
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            LogErrno("Failed to remove", domain, key, err);
            return kHAPError_Unknown;
        }
        if (!RemoveFolderRecord(keyValueStore->rootDirectory,
                                zk::homekit::KVRecordName(domain, key).c_str())) {
            LogErrno("Failed to remove the folder at", domain, key, errno);
            return kHAPError_Unknown;
        }
    }
    // Without this sync a removed record could be back after a power loss.
    if (!zk::plugin::SyncDirectory(keyValueStore->rootDirectory)) {
        LogErrno("Failed to sync the folder after removing", domain, key, errno);
        return kHAPError_Unknown;
    }
    return kHAPError_None;
}

HAPError HAPPlatformKeyValueStoreEnumerate(HAPPlatformKeyValueStore* keyValueStore,
                                           HAPPlatformKeyValueStoreDomain domain,
                                           HAPPlatformKeyValueStoreEnumerateCallback callback,
                                           void* context) {
    if (!keyValueStore || !keyValueStore->rootDirectory || !callback) return kHAPError_Unknown;
    // Leaves room for the slash and the name: 4087 characters pass, as 4087 + 8 is 4095, and the
    // record path then takes 4093.
    if (std::strlen(keyValueStore->rootDirectory) + 8 >= kMaxPath) return kHAPError_Unknown;
    if (FolderIsLink(keyValueStore->rootDirectory)) return kHAPError_Unknown;
    DIR* dir = opendir(keyValueStore->rootDirectory);
    if (!dir) {
        // No folder yet means no records: success without a single callback.
        if (errno == ENOENT) return kHAPError_None;
        zk::homekit::CLog::Instance()->e(
            kTag, std::string("Failed to list the key-value folder: ") + std::strerror(errno));
        return kHAPError_Unknown;
    }
    // Collected first, so that a callback may remove records.
    std::vector<HAPPlatformKeyValueStoreKey> keys;
    while (dirent* entry = readdir(dir)) {
        HAPPlatformKeyValueStoreDomain d;
        HAPPlatformKeyValueStoreKey k;
        // Other domains, "." and "..", and temporary files drop out here.
        if (zk::homekit::KVParseRecordName(entry->d_name, &d, &k) && d == domain) keys.push_back(k);
    }
    closedir(dir);
    for (HAPPlatformKeyValueStoreKey k : keys) {
        bool shouldContinue = true;
        // An error from the callback fails the whole call, while shouldContinue set to false ends
        // it early with success. In both cases the remaining keys are not visited.
        if (callback(context, keyValueStore, domain, k, &shouldContinue) != kHAPError_None)
            return kHAPError_Unknown;
        if (!shouldContinue) break;
    }
    return kHAPError_None;
}

namespace {
HAPError RemoveEach(void*, HAPPlatformKeyValueStore* store, HAPPlatformKeyValueStoreDomain domain,
                    HAPPlatformKeyValueStoreKey key, bool*) {
    // The flag stays true, so the purge goes on to the next key; a failed removal ends it and
    // leaves the later keys in place.
    return HAPPlatformKeyValueStoreRemove(store, domain, key);
}
}  // namespace

HAPError HAPPlatformKeyValueStorePurgeDomain(HAPPlatformKeyValueStore* keyValueStore,
                                             HAPPlatformKeyValueStoreDomain domain) {
    return HAPPlatformKeyValueStoreEnumerate(keyValueStore, domain, RemoveEach, nullptr);
}

HAPError HAPKeystoreClearPairings(HAPPlatformKeyValueStore* keyValueStore) {
    // Only the pairings domain is emptied; records of other domains, provisioning among them,
    // stay.
    return HAPPlatformKeyValueStorePurgeDomain(keyValueStore, kHAPKeyValueStoreDomain_Pairings);
}
