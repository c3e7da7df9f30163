/*
 * Spawns an executable in a temporary folder of its own, waits for it and reads back what it wrote
 * there. The constructor makes the folder, the start methods build environment and arguments, and
 * Wait turns the raw wait result into one number kept in `status`. The destructor uses `pid` and
 * `status` to tell whether a child still has to be killed and reaped, then removes the folder, so
 * logs must be read before that. RunShell is separate and uses none of this state.
 */
#include "support/PluginProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/TestRoot.h"

extern char** environ;

namespace hk::test {

namespace {
constexpr const char* kUuid = "5f0e1d2c-3b4a-5968-7a8b9cadbecfd0e1";
}

PluginProcess::PluginProcess(std::string exe) : executable(std::move(exe)) {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/hkproc-XXXXXX";
    // mkdtemp replaces the X's inside `t` itself, so `t` holds the real path afterwards.
    if (mkdtemp(t.data())) root = t;
    socketPath = root + "/" + kUuid;
}

PluginProcess::~PluginProcess() {
    // A `status` of 0 or more means Wait has already reaped the child, and its id may by then
    // belong to another process.
    if (pid > 0 && status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

bool PluginProcess::Start(bool makeLogDir) { return StartWithArgs({socketPath}, makeLogDir); }

bool PluginProcess::StartWithArgs(const std::vector<std::string>& args, bool makeLogDir) {
    if (makeLogDir) mkdir((root + "/log").c_str(), 0777);
    std::vector<std::string> env;
    // Inherited HKPLUGIN_ and ASAN_OPTIONS entries are left out, so the values added below are the
    // only ones the child sees.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("HKPLUGIN_", 0) != 0 && std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("HKPLUGIN_ROOT=" + root);
    // In a sanitizer build the faults the tests cause must reach the
    // plugin's own handler; other builds ignore this.
    env.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    // Pointers are taken only once `env` is complete, because a later push_back could move the
    // strings. `argStore` is filled before `argv` for the same reason.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{executable};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string err = root + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number directly, with 0 for success.
    int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

bool PluginProcess::Signal(int signal) const { return pid > 0 && kill(pid, signal) == 0; }

int PluginProcess::Wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls return the stored result.
    if (status >= 0) return status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status;
        }
        // Checked after waitpid, so even a zero time-out notices a child that has already ended.
        // `status` stays -1 here, and Wait may be called again.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string PluginProcess::ReadLog() const { return ReadWholeFile(root + "/log/hkPlugin.log"); }

std::string PluginProcess::ReadStderr() const { return ReadWholeFile(root + "/stderr.txt"); }

// Captures standard output only; the command's stderr goes wherever the test's own does.
int RunShell(const std::string& command, std::string& out) {
    out.clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the shell to end. Reading to end of file first keeps a command with much
    // output from blocking on a full pipe.
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hk::test
