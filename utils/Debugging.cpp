#include "utils/Debugging.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "utils/ZkRoot.h"

namespace zk::utils {

void Debugging::PrintStackTrace() {
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    PrintStackTrace(frames, n);
}

void Debugging::PrintStackTrace(void* const* frames, int count) {
    if (count > kMaxFrames) count = kMaxFrames;
    if (count <= 0) return;
    char** symbols = backtrace_symbols(frames, count);
    FILE* f = std::fopen(GetLogFilePath().c_str(), "a");
    if (f) {
        for (int i = 1; i < count; ++i) std::fprintf(f, "   - %s\n", symbols ? symbols[i] : "?");
        std::fflush(f);
        std::fclose(f);
    }
    std::free(symbols);
}

}  // namespace zk::utils
