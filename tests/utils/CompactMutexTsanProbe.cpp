// Run by ctest in the ThreadSanitizer build only: whether the sanitizer sees
// the compact mutexes as locks.
//   inversion            two CCompactMutex taken in both orders by two threads:
//                        the sanitizer must report a lock-order-inversion.
//   recursive-inversion  the same with two CCompactRecursiveMutex, each
//                        entered twice by its holder.
//   ordered              one order only, re-entries, try_lock that fails and
//                        succeeds, and threads adding to a plain counter
//                        under the lock at once: no report of any kind (the
//                        lock alone orders the counter's accesses).
// The threads of the inversion modes run one after the other: the order is
// wrong, but nothing deadlocks.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/CompactMutex.h"
#include "utils/CompactRecursiveMutex.h"

namespace {

using zk::utils::CCompactMutex;
using zk::utils::CCompactRecursiveMutex;

template <typename M>
void TakeInOrder(M& first, M& second, bool reenter) {
    first.lock();
    if (reenter) first.lock();
    second.lock();
    if (reenter) second.lock();
    if (reenter) second.unlock();
    second.unlock();
    if (reenter) first.unlock();
    first.unlock();
}

template <typename M>
int Inversion(bool reenter) {
    M a, b;
    std::thread([&] { TakeInOrder(a, b, reenter); }).join();
    std::thread([&] { TakeInOrder(b, a, reenter); }).join();
    return 0;
}

int Ordered() {
    CCompactMutex a, b;
    CCompactRecursiveMutex r;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                r.lock();
                r.lock();
                a.lock();
                b.lock();
                ++counter;
                b.unlock();
                a.unlock();
                r.unlock();
                r.unlock();
            }
        });
    for (auto& t : threads) t.join();
    a.lock();
    const bool again = a.try_lock();  // fails: held
    a.unlock();
    const bool free = b.try_lock();
    if (free) b.unlock();
    if (counter != 4 * 2000 || again || !free) {
        std::fprintf(stderr, "wrong result: counter %ld, try_lock on a held mutex %d, on a free one %d\n",
                     counter, again, free);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "inversion") == 0) return Inversion<CCompactMutex>(false);
    if (std::strcmp(mode, "recursive-inversion") == 0) return Inversion<CCompactRecursiveMutex>(true);
    if (std::strcmp(mode, "ordered") == 0) return Ordered();
    std::fprintf(stderr, "usage: %s inversion|recursive-inversion|ordered\n", argv[0]);
    return 2;
}
