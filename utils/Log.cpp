/*
 * Formats log lines and appends them to the log file, which is opened and closed again for each
 * line. w() and e() hold the logger's mutex while they fill the shared buffer and call FileLog(),
 * which also counts the lines. Once the count passes its limit, FileLog() resets it and starts the
 * installed hook, if there is one, on a detached thread.
 */
#include "utils/Log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "utils/Debugging.h"
#include "utils/PluginUtils.h"
#include "utils/ZkRoot.h"

namespace zk::homekit {

namespace {
uint64_t g_lineCounter = 0;  // guarded by the logger's mutex
std::mutex g_hookMutex;
// On the heap and never freed, so a line logged during static destruction still finds a live
// object.
std::function<void()>* g_sizeCheckHook = new std::function<void()>();
constexpr uint64_t kLinesPerSizeCheck = 2000;
constexpr size_t kMaxField = 512;
}  // namespace

CLog* CLog::Instance() {
    static CLog* instance = new CLog();
    return instance;
}

void CLog::SetSizeCheckHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    *g_sizeCheckHook = std::move(hook);
}

uint64_t CLog::LinesSinceSizeCheck() {
    std::lock_guard<std::mutex> lock(Instance()->mtx);
    return g_lineCounter;
}

void CLog::FormatTs(char* out, size_t size) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tmv {};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmv);
    char date[64];
    std::strftime(date, sizeof date, "%F %R:%S", &tmv);
    // Microseconds are cut to milliseconds, not rounded: 45678 gives "045".
    std::snprintf(out, size, "%s:%03d", date, static_cast<int>(tv.tv_usec / 1000));
}

std::string CLog::ts() {
    char out[80];
    FormatTs(out, sizeof out);
    return out;
}

uint64_t CLog::thId() { return zk::plugin::ThreadIndex(std::this_thread::get_id()); }

std::string CLog::LimitString(const std::string& text, size_t n) {
    if (text.size() <= n) return text;
    // Counts bytes, and the dots come on top: 600 bytes with n = 512 become 515.
    return text.substr(0, n) + "...";
}

void CLog::w(std::string tag, std::string function, std::string text) {
    std::lock_guard<std::mutex> lock(mtx);
    std::memset(buffer, 0, sizeof buffer);
    std::string fn = LimitString(function, kMaxField);
    std::string tx = LimitString(text, kMaxField);
    int id = static_cast<int>(thId());
    std::string stamp = ts();
    // `function` is cut to 20 characters only when a text follows it; the tag is cut to 10 either
    // way.
    if (text.empty()) {
        std::snprintf(buffer, sizeof buffer, "%02d: %-20s %-12.10s %-40s", id, stamp.c_str(), tag.c_str(),
                      fn.c_str());
    } else {
        std::snprintf(buffer, sizeof buffer, "%02d: %-20s %-12.10s %-22.20s %-40s", id, stamp.c_str(),
                      tag.c_str(), fn.c_str(), tx.c_str());
    }
    FileLog(buffer);
}

void CLog::e(std::string tag, std::string text) {
    std::lock_guard<std::mutex> lock(mtx);
    std::memset(buffer, 0, sizeof buffer);
    std::string tx = LimitString(text, kMaxField);
    std::snprintf(buffer, sizeof buffer, "%02d: %-20s %-22.20s %-40s", static_cast<int>(thId()), ts().c_str(),
                  tag.c_str(), tx.c_str());
    FileLog(buffer);
}

void CLog::FileLog(const char* line) {
    // Not readable by others, whatever the umask; never through a link.
    int fd = zk::utils::OpenLogFile();
    // fclose() also closes fd, so the descriptor needs its own close only when fdopen() fails.
    if (FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr) {
        std::fputs(line, f);
        std::fputc('\n', f);
        std::fclose(f);
    } else if (fd >= 0) {
        ::close(fd);
    }
    // Runs with the caller's lock on mtx, which guards the counter. A line counts even when the
    // file could not be opened.
    if (++g_lineCounter > kLinesPerSizeCheck) {
        g_lineCounter = 0;
        std::function<void()> hook;
        {
            // Copied under its own mutex, so SetSizeCheckHook() can replace the hook while the old
            // one still runs.
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hook = *g_sizeCheckHook;
        }
        // The check logs itself, so it must never run under this mutex.
        if (hook) {
            std::thread([hook] {
                zk::utils::Debugging::UseAltSignalStack();
                hook();
            }).detach();
        }
    }
}

}  // namespace zk::homekit
