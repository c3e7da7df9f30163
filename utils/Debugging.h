#pragma once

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
};

}  // namespace zk::utils
