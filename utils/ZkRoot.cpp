#include "utils/ZkRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/PluginUtils.h"

namespace zk::utils {

// Both texts are allocated once and never destroyed: threads may still write
// the log while the process's static destructors run.
const std::string& GetZkRoot() {
    static const std::string* root = new std::string([] {
        const char* env = std::getenv("HKPLUGIN_ROOT");
        std::string r = (env && *env) ? env : "/zk";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }());
    return *root;
}

const std::string& GetLogFilePath() {
    static const std::string* path = new std::string(GetZkRoot() + "/log/hkPlugin.log");
    return *path;
}

namespace {
// Set while the log is refused, so that a refusal is reported once and again
// only after the file was usable in between.
std::atomic<bool> g_logRefused{false};

void WriteStderr(const char* text) { zk::plugin::WriteAllToFd(STDERR_FILENO, text, std::strlen(text)); }

int Refuse(int fd, const char* why) {
    if (fd >= 0) ::close(fd);
    if (!g_logRefused.exchange(true)) {
        WriteStderr("hkplugin: log file ");
        WriteStderr(GetLogFilePath().c_str());
        WriteStderr(" refused (");
        WriteStderr(why);
        WriteStderr("), running without a log file\n");
    }
    return -1;
}
}  // namespace

int OpenLogFile() {
    // O_NONBLOCK: a FIFO planted there must not hang the writer.
    int fd = ::open(GetLogFilePath().c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) {
        // A missing folder is no attack: the line is dropped, as always.
        if (errno == ELOOP) return Refuse(-1, "a symbolic link");
        if (errno == ENXIO) return Refuse(-1, "not a regular file");
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Refuse(fd, "cannot examine it");
    if (!S_ISREG(st.st_mode)) return Refuse(fd, "not a regular file");
    if (st.st_uid != ::geteuid()) return Refuse(fd, "owned by another user");
    if (st.st_nlink > 1) return Refuse(fd, "it has another name");
    if ((st.st_mode & 07777 & ~0640u) != 0 && ::fchmod(fd, st.st_mode & 0640) != 0) {
        return Refuse(fd, "its mode cannot be narrowed");
    }
    g_logRefused.store(false);
    return fd;
}

}  // namespace zk::utils
