#include "utils/PluginUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>

#include "utils/FSHandler.h"
#include "utils/JsonParse.h"
#include "utils/ThreadNumbering.h"

namespace zk::utils {

bool ParseJson(const std::string& text, picojson::value& out, std::string* error, bool keepPartial) {
    picojson::value v;
    xJsonParseFailure failure;
    if (ParseJsonBounded(text, v, kUnlimitedJsonTree, &failure)) {
        out = std::move(v);
        return true;
    }
    // Too deep a nesting is a syntax error here: what was read before it is
    // as usable as before any other. A number out of range and a failed
    // allocation keep nothing and say what they are.
    const bool syntax = failure.reason != EJsonParseError::kNumberOutOfRange &&
                        failure.reason != EJsonParseError::kOutOfMemory;
    out = keepPartial && syntax ? std::move(v) : picojson::value();
    if (error) *error = syntax ? "syntax error" : JsonParseErrorText(failure.reason);
    return false;
}

}  // namespace zk::utils

namespace zk::plugin {

bool IsValid(picojson::value value) { return !value.is<picojson::null>(); }
bool IsObject(picojson::value value) { return value.is<picojson::object>(); }
bool IsArray(picojson::value value) { return value.is<picojson::array>(); }

bool GetBool(picojson::value value, bool& out) {
    if (!value.is<bool>()) return false;
    out = value.get<bool>();
    return true;
}

bool GetString(picojson::value value, std::string& out) {
    if (value.is<std::string>()) {
        out = value.get<std::string>();
        return true;
    }
    if (value.is<picojson::object>()) {
        out = value.serialize();  // picojson writes "/" as "\/"
        return true;
    }
    return false;
}

bool GetText(const picojson::value& value, std::string& out) {
    if (!value.is<std::string>()) return false;
    out = value.get<std::string>();
    return true;
}

bool GetDouble(picojson::value value, double& out) {
    if (!value.is<double>()) return false;
    out = value.get<double>();
    return true;
}

bool GetInteger(picojson::value value, int32_t& out) {
    if (!value.is<double>()) return false;
    double d = value.get<double>();
    if (std::isnan(d)) {
        out = 0;
    } else if (d >= 2147483647.0) {
        out = std::numeric_limits<int32_t>::max();
    } else if (d <= -2147483648.0) {
        out = std::numeric_limits<int32_t>::min();
    } else {
        out = static_cast<int32_t>(d);  // truncates toward zero
    }
    return true;
}

bool GetUnsignedInteger(picojson::value value, uint32_t& out) {
    if (!value.is<double>()) return false;
    double d = value.get<double>();
    if (std::isnan(d) || d <= 0.0) {
        out = 0;
    } else if (d >= 4294967295.0) {
        out = std::numeric_limits<uint32_t>::max();
    } else {
        out = static_cast<uint32_t>(d);
    }
    return true;
}

bool GetArray(picojson::value value, picojson::array& out) {
    if (!value.is<picojson::array>()) return false;
    out = value.get<picojson::array>();
    return true;
}

bool GetObject(picojson::value value, picojson::object& out) {
    if (!value.is<picojson::object>()) return false;
    out = value.get<picojson::object>();
    return true;
}

std::string StrToUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

std::string StrToLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

void StrReplace(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string ReadFileToString(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool WriteAllToFd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool SyncDirectory(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

namespace {

// Creates `path` + ".tmp-<pid>-<n>" with O_EXCL: a name no other write of
// this process uses, and a leftover of an earlier process with the same pid
// is stepped over. Created with `mode`, so the umask applies as for any new
// file (mkstemp would fix 0600, and the umask cannot be read back without
// changing it for every thread).
std::atomic<uint64_t> g_temporaryCounter{0};

int CreateTemporaryBeside(const std::string& path, mode_t mode, std::string& tmp) {
    std::atomic<uint64_t>& counter = g_temporaryCounter;
    const std::string prefix = path + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = prefix + std::to_string(counter.fetch_add(1));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool HasCreatedTemporaries() { return g_temporaryCounter.load() != 0; }

namespace {
// The program a process runs, without the mark of a replaced file.
std::string ProgramOf(const std::string& process) {
    char buffer[4096];
    ssize_t n = ::readlink(("/proc/" + process + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}
}  // namespace

bool MayRunThisProgram(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    const std::string own = ProgramOf("self"), theirs = ProgramOf(std::to_string(pid));
    return own.empty() || theirs.empty() || own == theirs;
}

bool WriteFileReplacing(const std::string& path, const void* data, size_t size, mode_t mode, bool keepMode,
                        bool* createFailed) {
    if (createFailed) *createFailed = false;
    // Only an explicit mode or the replaced file's own is set by hand; the
    // default stays what open() made of it under the umask.
    bool setMode = mode != kDefaultFileMode;
    struct stat st {};
    if (keepMode && ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        setMode = true;
    }
    std::string dir = GetDirectoryOfFile(path);
    std::string tmp;
    int fd = CreateTemporaryBeside(path, mode & 0777, tmp);
    if (fd < 0) {
        if (createFailed) *createFailed = true;
        return false;
    }
    bool ok = (!setMode || ::fchmod(fd, mode) == 0) && WriteAllToFd(fd, data, size) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
        if (createFailed) *createFailed = true;  // for example a folder in the target's place
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    SyncDirectory(dir);
    return true;
}

bool WriteFile(const std::string& path, const std::string& text, bool append, mode_t mode) {
    std::string dir = GetDirectoryOfFile(path);
    if (!dir.empty() && !IsDir(dir) && MkPath(dir, 0777) != 0) return false;
    if (!append) return WriteFileReplacing(path, text.data(), text.size(), mode, mode == kDefaultFileMode);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode & 0777);
    if (fd < 0) return false;
    // As for a replacing write: an explicit mode holds for a new file.
    struct stat st {};
    bool ok = true;
    if (mode != kDefaultFileMode && ::fstat(fd, &st) == 0 && st.st_size == 0) ok = ::fchmod(fd, mode) == 0;
    ok = ok && WriteAllToFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The storage root without its trailing "/": it and everything below it are
// the plugin's own, and no symbolic link is followed there. The folders above
// it (the configured root and the controller's own) are taken as they are.
std::string GuardedPrefix() {
    std::string prefix = zk::utils::FSHandler::GetStoragePath();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

bool AtOrBelow(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

enum class eCreate { none, last, all };

// Walks the folders of `path` from its start. Each must be a folder; inside
// the storage root a symbolic link ends the walk with ELOOP. Missing folders
// are made with `mode` as `create` allows.
int WalkFolders(const std::string& path, mode_t mode, eCreate create) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string guarded = GuardedPrefix();
    std::string built = path[0] == '/' ? "/" : "";
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            if (!built.empty() && built.back() != '/') built += '/';
            built.append(path, start, end - start);
            size_t next = path.find_first_not_of('/', end);
            const bool last = next == std::string::npos;
            const bool noFollow = AtOrBelow(built, guarded);
            struct stat st {};
            int rc = noFollow ? ::lstat(built.c_str(), &st) : ::stat(built.c_str(), &st);
            if (rc != 0) {
                const bool mayCreate = create == eCreate::all || (create == eCreate::last && last);
                if (errno != ENOENT || !mayCreate) return -1;
                if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return -1;
                // Whatever is there now must pass the same test.
                rc = noFollow ? ::lstat(built.c_str(), &st) : ::stat(built.c_str(), &st);
                if (rc != 0) return -1;
            }
            if (S_ISLNK(st.st_mode)) {
                errno = ELOOP;
                return -1;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace

bool IsDir(const std::string& path) {
    int saved = errno;
    bool ok = WalkFolders(path, 0, eCreate::none) == 0;
    if (ok) errno = saved;
    return ok;
}

int CreateDir(const std::string& path, mode_t mode) { return WalkFolders(path, mode, eCreate::last); }

int MkPath(const std::string& path, mode_t mode) { return WalkFolders(path, mode, eCreate::all); }

std::string GetDirectoryOfFile(const std::string& path) {
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

uint64_t ThreadIndex(std::thread::id threadId) {
    // Never destroyed: threads may still log while static destructors run.
    static CThreadNumbering* numbering = new CThreadNumbering();
    return numbering->NumberOf(threadId);
}

int64_t GetEpochSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace zk::plugin
