#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zk::homekit {

// Process-wide writer of the plugin's log file (GetLogFilePath()).
class CLog {
public:
    // Created on first use and never destroyed: threads may log until the
    // process has ended.
    static CLog* Instance();

    // Warning line. With an empty `text` the whole message is in `function`.
    void w(std::string tag, std::string function, std::string text);
    // Error line.
    void e(std::string tag, std::string text);

    // The log size check that runs, on a detached thread, after every 2001st
    // line. The plugin installs it; until then nothing runs.
    static void SetSizeCheckHook(std::function<void()> hook);

    // Lines written since the last size check started.
    static uint64_t LinesSinceSizeCheck();

    static std::string ts();
    // The same text into a caller's buffer, without allocating: usable while
    // another thread holds the allocator's lock for good (a fault inside it).
    static void FormatTs(char* out, size_t size);
    static uint64_t thId();
    static std::string LimitString(const std::string& text, size_t n);

    virtual ~CLog() = default;

private:
    CLog() = default;
    void FileLog(const char* line);

    std::mutex mtx;
    char buffer[8192] = {};
};

}  // namespace zk::homekit
