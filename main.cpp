#include <malloc.h>

#include "ProcessEntry.h"

int main(int argc, char** argv) {
    // The process lives for months with a few mostly idle threads: one malloc
    // arena for all of them lets any thread reuse what another freed, where
    // per-thread arenas each keep their own freed pages resident.
    mallopt(M_ARENA_MAX, 1);
    return zk::process::RunPluginProcess(argc, argv);
}
