#pragma once
// Runs the real hkplugin as a child process with its own HKPLUGIN_ROOT and a
// socket named like a controller UUID inside it.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hk::test {

class PluginProcess {
public:
    explicit PluginProcess(std::string executable);
    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    // Starts hkplugin with `args` (by default the socket path). Without
    // `makeLogDir` the root has no log/ folder.
    bool Start(bool makeLogDir = true);
    bool StartWithArgs(const std::vector<std::string>& args, bool makeLogDir = true);

    bool Signal(int signal) const;
    // The exit status, 128 + n when killed by signal n, -1 on time-out.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    const std::string& Root() const { return root; }
    const std::string& SocketPath() const { return socketPath; }
    std::string ReadLog() const;
    std::string ReadStderr() const;
    pid_t Pid() const { return pid; }

private:
    std::string executable;
    std::string root;
    std::string socketPath;
    pid_t pid = -1;
    int status = -1;
};

// Runs a shell command line; returns its exit status (-1 when it did not
// exit normally) and its standard output in `out`.
int RunShell(const std::string& command, std::string& out);

}  // namespace hk::test
