/*
 * Gives a test binary its temporary root folder, plus helpers that read files, the log and the
 * kernel's thread data. The root is made while globals are initialised, then handed out by
 * reference. The log readers share one whole-file reader, so a log that cannot be opened reads as
 * empty text.
 */
#include "support/TestRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/ZkRoot.h"

namespace hk::test {

namespace {
std::string MakeTemp(const char* pattern) {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + pattern;
    if (!mkdtemp(t.data())) std::abort();
    return t;
}

std::string InitRoot() {
    const char* given = std::getenv("HKPLUGIN_ROOT");
    // An empty setting counts as unset. A folder given from outside is used as it is and left in
    // place at exit.
    bool own = !(given && *given);
    std::string root = own ? MakeTemp("hkroot-XXXXXX") : given;
    if (own) {
        // Never freed, so the string outlives static destruction and the exit handler can still
        // read it.
        static std::string* toRemove = new std::string(root);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*toRemove, ec);
        });
    }
    setenv("HKPLUGIN_ROOT", root.c_str(), 1);
    mkdir((root + "/log").c_str(), 0777);
    return root;
}

// Before main, so no code of the plugin has read the setting yet.
const std::string g_root = InitRoot();
}  // namespace

const std::string& TestRoot() { return g_root; }

pid_t FindThread(pid_t process, const std::string& name) {
    pid_t found = 0;
    std::error_code ec;
    // A process that cannot be listed gives an empty loop and so 0. The kernel cuts thread names
    // to 15 characters, so a longer name matches nothing.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", ec))
        if (ReadWholeFile(task.path() / "comm") == name + "\n") {
            const pid_t id = std::stoi(task.path().filename());
            if (found == 0 || id < found) found = id;
        }
    return found;
}

long BlockedSystemCall(pid_t process, pid_t thread, long* firstArgument) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", static_cast<int>(process),
             static_cast<int>(thread));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[160];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    char* end = nullptr;
    // The decimal call number comes first, then the arguments in hexadecimal: "0 0x3 ..." gives
    // call 0 and first argument 3.
    long number = std::strtol(text, &end, 10);
    if (end == text) return -1;  // "running"
    if (firstArgument) *firstArgument = std::strtol(end, nullptr, 16);
    return number;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string FirstMissingInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const auto& t : texts) {
        // The search resumes behind the last match: in "a b a" the texts a, a, b return b, since
        // nothing follows the second a.
        size_t found = log.find(t, at);
        if (found == std::string::npos) return t;
        at = found + t.size();
    }
    return "";
}

std::string ReadLogFile() { return ReadWholeFile(zk::utils::GetLogFilePath()); }

std::vector<std::string> ReadLogLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadLogFile());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Cuts the file in place, so a descriptor already open on it stays valid; a missing file is not
// created.
void ClearLogFile() { ::truncate(zk::utils::GetLogFilePath().c_str(), 0); }

TempDir::TempDir() : dir(MakeTemp("hktest-XXXXXX")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace hk::test
