/*
 * Supports the handling of fatal faults: it gives threads a guarded alternate signal stack,
 * appends symbolised stack traces to the log file and remembers the first thread that faulted. The
 * alternate stack belongs to a thread-local owner, whose destructor takes it out of use and unmaps
 * it when the thread ends. The fault record is one process-wide atomic, which RecordFaultedThread
 * sets once and HasFaulted compares with.
 */
#include "utils/Debugging.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "utils/ZkRoot.h"

namespace zk::utils {

namespace {

// Room for the handler and backtrace()'s unwinder; a guard page below it.
constexpr size_t kAltStackSize = 64 * 1024;

struct AltStack {
    char* mapping = nullptr;
    size_t mappingSize = 0;
    char* stack = nullptr;
    ~AltStack() {
        if (!mapping) return;
        stack_t current{};
        // The stack is switched off only if it is still the registered one. Unmapping it while
        // registered would leave the kernel delivering signals onto freed memory.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, mappingSize);
    }
};

thread_local AltStack t_altStack;

// 0 until a fault stopped a thread; lock-free, so the handler may store it.
std::atomic<pid_t> g_faultedThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

}  // namespace

bool Debugging::UseAltSignalStack() {
    if (t_altStack.mapping) return true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return false;
    // Another stack is already in place. t_altStack stays empty, so the destructor leaves that one
    // alone.
    if (!(current.ss_flags & SS_DISABLE)) return true;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(kAltStackSize, static_cast<size_t>(SIGSTKSZ));
    // One guard page plus the size rounded up to whole pages: with 4096-byte pages and a size of
    // 65536, total is 69632.
    const size_t total = page + (size + page - 1) / page * page;
    void* mapping =
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* base = static_cast<char*>(mapping);
    // An overflow of the alternate stack faults instead of writing below it.
    mprotect(base, page, PROT_NONE);
    stack_t next{};
    next.ss_sp = base + page;
    next.ss_size = total - page;
    if (sigaltstack(&next, nullptr) != 0) {
        munmap(mapping, total);
        return false;
    }
    t_altStack.mapping = base;
    t_altStack.mappingSize = total;
    t_altStack.stack = base + page;
    return true;
}

void Debugging::PrintStackTrace() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    PrintStackTrace(frames, n);
}

void Debugging::PrintStackTrace(void* const* frames, int count) {
    if (count > kMaxFrames) count = kMaxFrames;
    if (count <= 0) return;
    char** symbols = backtrace_symbols(frames, count);
    int fd = OpenLogFile();
    FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f && fd >= 0) ::close(fd);
    if (f) {
        // backtrace_symbols returns null when it cannot allocate; each frame then prints as "?".
        for (int i = 1; i < count; ++i) std::fprintf(f, "   - %s\n", symbols ? symbols[i] : "?");
        std::fflush(f);
        std::fclose(f);
    }
    std::free(symbols);
}

pid_t Debugging::CurrentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void Debugging::RecordFaultedThread() {
    pid_t none = 0;
    g_faultedThread.compare_exchange_strong(none, CurrentThread());
}

// 0 means that no thread has faulted, so it must not match as a thread id.
bool Debugging::HasFaulted(pid_t thread) { return thread != 0 && g_faultedThread.load() == thread; }

}  // namespace zk::utils
