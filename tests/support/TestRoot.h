#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace hk::test {

// Every test binary runs with HKPLUGIN_ROOT set to a fresh temporary folder
// (made before main) that holds "log/"; the plugin's fixed paths lie below it.
const std::string& TestRoot();

// The plugin log file's whole content, its lines, and a way to start it afresh.
std::string ReadLogFile();
std::vector<std::string> ReadLogLines();
void ClearLogFile();

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string ReadWholeFile(const std::string& path);
// Every text appears in `log`, each after the one before it (other lines may
// come between); returns the first that does not, "" when all do.
std::string FirstMissingInOrder(const std::string& log, const std::vector<std::string>& texts);
bool WriteWholeFile(const std::string& path, const std::string& content);
// The kernel id of `process`'s thread named `name`, 0 when it has none. When
// several are, the oldest (the lowest id): a thread that another one starts
// carries its starter's name until it names itself.
pid_t FindThread(pid_t process, const std::string& name);
// The system call that `process`'s thread `thread` is blocked in, -1 while it
// runs or when that cannot be read; `firstArgument` gets the call's first
// argument. Allocates nothing: usable while the allocator's lock is held.
long BlockedSystemCall(pid_t process, pid_t thread, long* firstArgument = nullptr);

}  // namespace hk::test
