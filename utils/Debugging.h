#pragma once

#include <sys/types.h>

namespace zk::utils {

class Debugging {
public:
    static constexpr int kMaxFrames = 30;
    // Appends the calling thread's stack, without this function's own frame,
    // to the log file as "   - <symbol>" lines.
    static void PrintStackTrace();
    // The same for return addresses captured elsewhere (the signal handler
    // captures them on the faulting thread); frames[0] is skipped likewise.
    static void PrintStackTrace(void* const* frames, int count);

    // Gives the calling thread an alternate signal stack of its own (freed
    // when the thread ends), so that the fault handler still runs after the
    // thread's own stack overflowed. Every thread the process starts calls
    // it first. A stack that is already in place (a sanitizer's) is kept.
    static bool UseAltSignalStack();

    // The fault handler records the thread that a fault stopped (the first
    // one): it never runs again, so the clean-up must not wait for work it
    // was to do. Recording is async-signal-safe.
    static void RecordFaultedThread();
    static bool HasFaulted(pid_t thread);
    // The calling thread's kernel id.
    static pid_t CurrentThread();
};

}  // namespace zk::utils
