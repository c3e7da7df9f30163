/*
 * Resolves plugin file names to paths below a per-plugin storage folder and works on the files
 * there, confirming writes, renames and copies with a fresh stat. GetPath joins the root, the
 * plugin id and a relative name, while an absolute path passes unchanged. The id is shared state
 * behind a mutex and is read anew at each resolution, so SetPluginId has to run before relative
 * names are used. Replacing writes go through temporary files, and RemoveLeftoverTemporaries walks
 * the storage tree for those whose writer is gone. The lowest folder and whole-file helpers
 * forward to zk::plugin.
 */
#include "utils/FSHandler.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "utils/Log.h"
#include "utils/PluginUtils.h"
#include "utils/ZkRoot.h"

namespace zk::utils {

namespace {
// The mutex and the id live on the heap and are never deleted, so they stay usable while static
// objects are destroyed at exit.
std::mutex* g_idMutex = new std::mutex();
std::string* g_pluginId = new std::string();
constexpr size_t kMaxPluginId = 64;
// In bytes. CopyFile copies a file of up to this size in one piece and a larger one in blocks.
constexpr uint64_t kWholeCopyLimit = 1048576;

void LogFs(const std::string& text) { zk::homekit::CLog::Instance()->e("FS", text); }

// "<path>.tmp-<pid>-<n>": the pid of the leftover's writer, or false.
bool TemporaryWriter(const std::string& name, pid_t& pid) {
    // The last marker counts, so a name that holds ".tmp-" earlier still parses. For
    // "a.json.tmp-812-3" at is 6, the digits start at 11, dash is 14 and the pid is 812.
    size_t at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0) return false;
    size_t dash = name.find('-', at + 5);
    if (dash == std::string::npos || dash == at + 5 || dash + 1 == name.size()) return false;
    for (size_t i = at + 5; i < name.size(); ++i) {
        if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
    }
    // Nine digits at most keep std::stol from throwing and the value within pid_t: 999999999 is
    // below 2147483647.
    if (dash - (at + 5) > 9) {
        pid = 0;  // longer than any pid: no running writer
        return true;
    }
    pid = static_cast<pid_t>(std::stol(name.substr(at + 5, dash - (at + 5))));
    return true;
}

// Whether a leftover of `pid` may still belong to a write in progress: this
// process once it has written, or a running process of this same program
// (one whose program cannot be told counts).
bool WriterMayRun(pid_t pid) {
    // Covers the 0 that TemporaryWriter gives for an overlong number; such a leftover may be
    // removed.
    if (pid <= 0) return false;
    // Pids are reused: before this process has written a temporary, a file that bears its pid
    // comes from an earlier process.
    if (pid == ::getpid()) return zk::plugin::HasCreatedTemporaries();
    return zk::plugin::MayRunThisProgram(pid);
}

// The entries of a folder (not "." and ".."), each with its own status:
// links are examined themselves, never followed. Read whole before
// returning, so that the caller may remove entries.
struct xEntry_t {
    std::string name;
    std::string path;
    struct stat st;
};
// A folder that cannot be opened gives an empty list, just like an empty folder. An entry that
// vanishes before its lstat is left out.
std::vector<xEntry_t> ListFolder(const std::string& dir) {
    std::vector<xEntry_t> entries;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;
    while (struct dirent* ent = ::readdir(d)) {
        xEntry_t e{ent->d_name, dir + "/" + ent->d_name, {}};
        if (e.name == "." || e.name == ".." || ::lstat(e.path.c_str(), &e.st) != 0) continue;
        entries.push_back(std::move(e));
    }
    ::closedir(d);
    return entries;
}

// Goes down into real folders only, since a link to a folder is not S_ISDIR under lstat. Counts
// the files actually unlinked, so a failed removal is not reported as done.
size_t RemoveLeftoversIn(const std::string& dir) {
    size_t removed = 0;
    for (const xEntry_t& e : ListFolder(dir)) {
        pid_t pid = 0;
        if (S_ISDIR(e.st.st_mode)) {
            removed += RemoveLeftoversIn(e.path);
        } else if (S_ISREG(e.st.st_mode) && TemporaryWriter(e.name, pid) && !WriterMayRun(pid)) {
            removed += ::unlink(e.path.c_str()) == 0 ? 1 : 0;
        }
    }
    return removed;
}

// A dangling link exists here, while Check, which follows links, answers false for it. Delete
// needs this view to remove such links and to confirm that they are gone.
bool LExists(const std::string& path, struct stat* st = nullptr) {
    struct stat local {};
    return ::lstat(path.c_str(), st ? st : &local) == 0;
}
}  // namespace

bool FSHandler::SetPluginId(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == ".." ||
        id.size() > kMaxPluginId) {
        LogFs("SetPluginId refused an unusable plugin id of " + std::to_string(id.size()) + " characters");
        return false;
    }
    std::lock_guard<std::mutex> lock(*g_idMutex);
    *g_pluginId = id;
    return true;
}

// Returns a copy made under the lock, so a later SetPluginId cannot change the text while the
// caller uses it.
std::string FSHandler::GetPluginId() {
    std::lock_guard<std::mutex> lock(*g_idMutex);
    return *g_pluginId;
}

std::string FSHandler::GetZkFsStoragePath() {
    return std::string("sys/addonData") + "/" + GetPluginId() + "/";
}

std::string FSHandler::GetStoragePath() { return GetZkRoot() + "/" + GetZkFsStoragePath(); }

std::string FSHandler::GetKVStoragePath(const std::string& sub) {
    std::string p = GetStoragePath() + "kvStore";
    if (!sub.empty()) p += "/" + sub;
    return p;
}

std::string FSHandler::GetPath(const std::string& name) {
    // An empty name gives the storage folder itself.
    if (name.empty() || name[0] != '/') return GetStoragePath() + name;
    return name;
}

std::string FSHandler::GetDirectoryOfFile(const std::string& path) {
    return zk::plugin::GetDirectoryOfFile(path);
}

// Text after the last slash: "a/b" gives "b", "a/b/" gives an empty string, and a path without a
// slash comes back whole.
std::string FSHandler::GetFilename(const std::string& path) {
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool FSHandler::Write(const std::string& name, const void* data, uint64_t size, bool append, mode_t mode) {
    std::string path = GetPath(name);
    std::string dir = GetDirectoryOfFile(path);
    if (!dir.empty() && !EnsureFolder(dir)) {
        LogFs("Write failed, directory path doesn't exist & couldn't be created!: " + dir);
        LogFs("     failed while trying to write: " + path);
        return false;
    }
    if (!append) {
        // Temporary file + rename: the old content survives a full disk or a
        // power cut, and a short write is never reported as success.
        bool createFailed = false;
        // createFailed only selects which of the two error lines is logged; either way the write
        // counts as failed.
        if (!zk::plugin::WriteFileReplacing(path, data, size, mode, mode == zk::plugin::kDefaultFileMode,
                                            &createFailed)) {
            LogFs(createFailed ? "Write failed: HAPSetupID " + path + " create error"
                               : "Write failed: " + path + " write error");
            return false;
        }
        uint64_t written = 0;
        if (!Check(path, &written)) {
            LogFs("Write failed, could not verify the file just written! " + path);
            return false;
        }
        if (written != size) {
            LogFs("Write failed: " + path + " write error");
            return false;
        }
        return true;
    }
    uint64_t before = 0;
    // Check stores 0 for a missing file, so before == 0 below means new or empty, and the size
    // test at the end has its starting point.
    Check(path, &before);
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        LogFs("Write failed: HAPSetupID " + path + " create error");
        return false;
    }
    // fchmod is not subject to the umask, so the mode becomes exact. A file that already has
    // content keeps its mode.
    if (mode != zk::plugin::kDefaultFileMode && before == 0) ::fchmod(fileno(f), mode);
    // With size 0 data is not touched and may be null; the file is still created.
    size_t n = size ? std::fwrite(data, 1, size, f) : 0;
    // The order matters: fflush hands the stdio buffer to the kernel, and only then can fsync
    // bring it to the disk. The close below runs even if either failed, so the descriptor is not
    // leaked.
    bool flushed = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    bool closed = std::fclose(f) == 0;
    if (n < size || !flushed || !closed) {
        LogFs("Write failed: " + path + " write error");
        return false;
    }
    uint64_t after = 0;
    if (!Check(path, &after)) {
        LogFs("Write failed, could not verify the file just written! " + path);
        return false;
    }
    // With 100 bytes before and 20 appended, only 120 passes. Another writer appending in between
    // would make this fail, so appends to one file must not overlap.
    if (after != before + size) {
        LogFs("Write failed, should've appended " + std::to_string(size) + " to " + std::to_string(before) +
              ", but resulted in " + std::to_string(after) + " bytes. " + path);
        return false;
    }
    return true;
}

// The buffer must have room for maxBytes. outSize is written only once the file has been opened,
// and after a short read it holds the partial count although the answer is false.
bool FSHandler::Read(const std::string& name, void* buffer, uint64_t& outSize, uint64_t maxBytes) {
    std::string path = GetPath(name);
    uint64_t size = 0;
    if (!Check(path, &size)) {
        LogFs("Read failed, file doesn't exist: " + path);
        return false;
    }
    if (size > maxBytes) {
        LogFs("Read failed, file '" + path + "' exceeds maxBytes, file size: " + std::to_string(size));
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        LogFs("Read failed, file could not be opened! " + path);
        return false;
    }
    // Asks for no more than the size checked against maxBytes, so a file that grows meanwhile
    // cannot overrun the buffer.
    uint64_t count = size ? std::fread(buffer, 1, size, f) : 0;
    std::fclose(f);
    outSize = count;
    if (count != size) {
        LogFs("Read failed, Only read " + std::to_string(count) + " of " + std::to_string(size) +
              " bytes from " + path);
        return false;
    }
    return true;
}

// Follows links and answers true for folders too. On failure outSize becomes 0, which callers rely
// on instead of setting it themselves.
bool FSHandler::Check(const std::string& name, uint64_t* outSize) {
    struct stat st {};
    if (::stat(GetPath(name).c_str(), &st) != 0) {
        if (outSize) *outSize = 0;
        return false;
    }
    if (outSize) *outSize = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FSHandler::Delete(const std::string& name) {
    std::string path = GetPath(name);
    struct stat st {};
    // Nothing there counts as deleted, so callers need no existence test first.
    if (!LExists(path, &st)) return true;
    // lstat: a symbolic link is removed itself and never followed.
    if (S_ISDIR(st.st_mode)) {
        DeleteFilesInDir(path);
        return ::rmdir(path.c_str()) == 0;
    }
    ::unlink(path.c_str());
    return !LExists(path);
}

// Removes regular files and links at every depth. The folders themselves stay, as do other kinds
// of entry such as sockets.
void FSHandler::DeleteFilesInDir(const std::string& path) {
    std::vector<std::string> dirs;
    for (const xEntry_t& e : ListFolder(path)) {
        if (S_ISDIR(e.st.st_mode)) {
            dirs.push_back(e.path);
        } else if (S_ISREG(e.st.st_mode) || S_ISLNK(e.st.st_mode)) {
            Delete(e.path);
        }
    }
    for (const auto& sub : dirs) DeleteFilesInDir(sub);
}

bool FSHandler::Rename(const std::string& from, const std::string& to, bool overwrite) {
    std::string src = GetPath(from), dst = GetPath(to);
    // Check follows links, so a dangling link at the target does not count as existing here.
    if (!overwrite && Check(dst)) {
        LogFs("Rename: Error, failed to rename, target exists!! (" + dst + ")");
        return false;
    }
    // Passes when there is no target, so overwrite does not require one.
    if (overwrite && !Delete(dst)) {
        LogFs("Rename: Error, failed to delete target! (" + dst + ")");
        return false;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0 || !Check(dst)) {
        LogFs("Rename: Error, failed to rename file! (" + src + " -> " + dst + ")");
        return false;
    }
    return true;
}

bool FSHandler::Copy(const std::string& from, const std::string& to) {
    std::string src = GetPath(from), dst = GetPath(to);
    if (!Check(src)) {
        LogFs("Copy: Error, source (" + from + ") doesn't exist!");
        return false;
    }
    if (Check(dst) && !Delete(dst)) {
        LogFs("Copy: Error, failed to delete destination! (" + dst + ")");
        return false;
    }
    CopyFile(src, dst);
    uint64_t srcSize = FileSize(src), dstSize = 0;
    bool exists = Check(dst, &dstSize);
    // Comparing sizes alone would not do: an empty source and a missing destination both give 0.
    if (!exists || dstSize != srcSize) {
        LogFs("Copy: Error, failed to copy file! (" + src + " -> " + dst + ")");
        LogFs("        source bytes: " + std::to_string(srcSize));
        LogFs("   destination bytes: " + std::to_string(dstSize));
        return false;
    }
    return true;
}

bool FSHandler::CopyFile(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return false;
    bool ok;
    if (static_cast<uint64_t>(st.st_size) <= kWholeCopyLimit) {
        ok = WriteFile(to, ReadFileToString(from), false);
    } else {
        FILE* in = std::fopen(from.c_str(), "rb");
        // The target is opened, and thereby truncated, only after the source could be opened.
        FILE* out = in ? std::fopen(to.c_str(), "wb") : nullptr;
        ok = in && out;
        char buf[4096];
        size_t n;
        while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
        // fclose writes out what is still buffered, so a full disk may show only here; its failure
        // must make the copy fail.
        if (out && std::fclose(out) != 0) ok = false;
        if (in) std::fclose(in);
    }
    ::chmod(to.c_str(), st.st_mode & 07777);
    return ok;
}

bool FSHandler::CreateDirectory(const std::string& name) {
    std::string path = GetPath(name);
    if (path.empty() || path.back() != '/') path += "/";
    return EnsureFolder(path) && IsDir(path);
}

bool FSHandler::EnsureFolder(const std::string& path, mode_t mode) {
    if (IsDir(path) || MkPath(path, mode) == 0) return true;
    // errno is read straight after MkPath failed, before another call can change it.
    if (errno == ELOOP) LogFs("Refused a symbolic link in place of a storage folder on the way to " + path);
    return false;
}

size_t FSHandler::RemoveLeftoverTemporaries() {
    std::string root = GetStoragePath();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // No storage folder yet means nothing to clean up, which is not an error.
    if (!IsDir(root)) return 0;
    size_t removed = RemoveLeftoversIn(root);
    if (removed > 0) {
        zk::homekit::CLog::Instance()->w(
            "FS", "Removed " + std::to_string(removed) + " leftover temporary files of interrupted writes",
            "");
    }
    return removed;
}

bool FSHandler::IsDir(const std::string& path) { return zk::plugin::IsDir(path); }
int FSHandler::CreateDir(const std::string& path, mode_t mode) { return zk::plugin::CreateDir(path, mode); }
int FSHandler::MkPath(const std::string& path, mode_t mode) { return zk::plugin::MkPath(path, mode); }

// Answers 0 both for an empty file and for one that cannot be examined; use Check where the
// difference matters.
uint64_t FSHandler::FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string FSHandler::ReadFileToString(const std::string& path) {
    return zk::plugin::ReadFileToString(path);
}

bool FSHandler::WriteFile(const std::string& path, const std::string& text, bool append) {
    return zk::plugin::WriteFile(path, text, append);
}

}  // namespace zk::utils
