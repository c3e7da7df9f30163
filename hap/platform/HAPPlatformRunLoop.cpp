/*
 * A single-threaded event loop over poll. Each turn runs the queued callbacks, then the due
 * timers, then waits for descriptors until the next deadline or a wake-up. Other threads may queue
 * callbacks, change sources or request a stop; they write to an eventfd to end the wait. g_mutex
 * guards the loop pointer, the queue and the wake-up descriptor, while sourcesMutex guards
 * descriptors and timers; the two are not held together, and neither is held while a callback
 * runs, so callbacks may call back into this API.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "hap/platform/HAPLog.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"

namespace {

struct Entry {
    HAPPlatformRunLoopCallback callback;
    size_t contextSize;
    // The context is copied in here, so the scheduler's own copy may go away at once. The
    // alignment lets a callback cast the bytes to its own type.
    alignas(std::max_align_t) unsigned char context[kHAPPlatformRunLoop_MaxContextBytes + 1];
};

struct FileSource {
    int fd;
    bool wantReadable;
    bool wantWritable;
    HAPPlatformRunLoopFileDescriptorCallback callback;
    void* context;
};

struct TimerSource {
    HAPPlatformRunLoopTimerCallback callback;
    void* context;
};

struct Loop {
    int wakeFd = -1;
    std::deque<Entry> queue;  // guarded by g_mutex
    std::atomic<bool> stopRequested{false};

    std::mutex sourcesMutex;  // guards everything below
    // Shared by descriptors and timers, so no two sources have the same id. It starts at 1, which
    // leaves 0 free for the wake-up slot in PollAndServe.
    uint64_t nextId = 1;
    std::map<HAPPlatformRunLoopSourceRef, FileSource> files;
    std::map<std::pair<uint64_t, HAPPlatformRunLoopSourceRef>, TimerSource> timers;  // (deadline, id)
    // Finds a timer's deadline from its id, which cancelling needs to build the key of the map
    // above. Both maps must change together.
    std::map<HAPPlatformRunLoopSourceRef, uint64_t> timerDeadlines;
};

// One lock guards the loop pointer, its queue and its wake-up descriptor.
std::mutex g_mutex;
Loop* g_loop = nullptr;
size_t g_capacity = kHAPPlatformRunLoop_DefaultQueueCapacity;
thread_local bool t_isLoopThread = false;

// The caller holds g_mutex, which keeps HAPPlatformRunLoopRelease from closing the descriptor
// during the write.
void WakeLocked(Loop* loop) {
    uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable.
    ssize_t r = write(loop->wakeFd, &one, sizeof one);
    (void)r;
}

void DrainWake(Loop* loop) {
    uint64_t value;
    // The descriptor is non-blocking: a read resets the counter, and the next one fails and ends
    // the loop.
    while (read(loop->wakeFd, &value, sizeof value) > 0) {}
}

Loop* CurrentLoop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_loop;
}

// Runs the callbacks that were queued when the turn started.
void RunQueued(Loop* loop) {
    std::deque<Entry> batch;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Taking the whole queue means that callbacks scheduled by these callbacks wait for the
        // next turn, so timers and descriptors still get served.
        batch.swap(loop->queue);
    }
    while (!batch.empty()) {
        if (loop->stopRequested.load()) {
            // Not run in this pass: keep them first in line.
            std::lock_guard<std::mutex> lock(g_mutex);
            loop->queue.insert(loop->queue.begin(), std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
            return;
        }
        Entry& e = batch.front();
        // The entry is removed only after the call, because the callback reads its context
        // straight from it.
        e.callback(e.contextSize ? e.context : nullptr, e.contextSize);
        batch.pop_front();
    }
}

void RunDueTimers(Loop* loop) {
    const uint64_t now = HAPPlatformClockGetCurrent();
    uint64_t idLimit;
    {
        std::lock_guard<std::mutex> lock(loop->sourcesMutex);
        idLimit = loop->nextId;  // timers made by these callbacks wait for a later turn
    }
    while (!loop->stopRequested.load()) {
        HAPPlatformRunLoopSourceRef id;
        TimerSource t;
        {
            std::lock_guard<std::mutex> lock(loop->sourcesMutex);
            // The search restarts from the earliest timer each time, because the last callback may
            // have added or cancelled some. With now = 1000 and idLimit = 7, a timer (900, id 7)
            // is skipped and (950, id 3) runs.
            auto it = loop->timers.begin();
            while (it != loop->timers.end() && it->first.first <= now && it->first.second >= idLimit) ++it;
            if (it == loop->timers.end() || it->first.first > now) return;
            id = it->first.second;
            t = it->second;
            // Removed before its callback runs, so cancelling it from there does nothing and the
            // callback can register a new timer.
            loop->timers.erase(it);
            loop->timerDeadlines.erase(id);
        }
        t.callback(id, t.context);
    }
}

// Gives the wait for poll in milliseconds: 0 when there is work or a stop request, -1 to wait
// without limit when no timer exists. A deadline of 5000 at time 4200 gives 800. The cap of 60000
// keeps the value within an int; waking early only costs an extra turn.
int NextTimeout(Loop* loop) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!loop->queue.empty()) return 0;
    }
    if (loop->stopRequested.load()) return 0;
    std::lock_guard<std::mutex> lock(loop->sourcesMutex);
    if (loop->timers.empty()) return -1;
    uint64_t deadline = loop->timers.begin()->first.first;
    uint64_t now = HAPPlatformClockGetCurrent();
    if (deadline <= now) return 0;
    uint64_t wait = deadline - now;
    return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void PollAndServe(Loop* loop) {
    std::vector<pollfd> fds;
    std::vector<HAPPlatformRunLoopSourceRef> ids;
    // Slot 0 is the wake-up descriptor; from there on, fds and ids match index by index.
    fds.push_back({loop->wakeFd, POLLIN, 0});
    ids.push_back(0);
    {
        std::lock_guard<std::mutex> lock(loop->sourcesMutex);
        for (const auto& [id, f] : loop->files) {
            short events = static_cast<short>((f.wantReadable ? POLLIN : 0) | (f.wantWritable ? POLLOUT : 0));
            // A source that wants nothing is left out altogether, because poll reports hang-ups
            // and errors even when no event is asked for, and the loop would then spin on them.
            if (!events) continue;
            fds.push_back({f.fd, events, 0});
            ids.push_back(id);
        }
    }
    int timeout = NextTimeout(loop);
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
        // A signal that interrupts the wait is no error; the next turn polls again.
        if (errno != EINTR) HAPLogError(std::string("Run loop poll failed: ") + std::strerror(errno));
        return;
    }
    if (fds[0].revents) DrainWake(loop);
    for (size_t i = 1; i < fds.size() && !loop->stopRequested.load(); i++) {
        short re = fds[i].revents;
        if (!re) continue;
        FileSource f;
        {
            std::lock_guard<std::mutex> lock(loop->sourcesMutex);
            // Looked up again by id, not by descriptor number, since the system may have given a
            // closed number to a new source. The copy lets the callback unregister itself.
            auto it = loop->files.find(ids[i]);
            if (it == loop->files.end()) continue;  // unregistered by an earlier callback
            f = it->second;
        }
        // Hang-ups and errors count as readable, so the owner's next read discovers them.
        bool readable = f.wantReadable && (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
        bool writable = f.wantWritable && (re & (POLLOUT | POLLERR | POLLHUP));
        if (readable || writable) f.callback(ids[i], f.fd, readable, writable, f.context);
    }
}

}  // namespace

void HAPPlatformRunLoopCreate(const HAPPlatformRunLoopOptions* /*options*/) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_loop) {
        HAPLogError("HAPPlatformRunLoopCreate: a run loop exists already, keeping it");
        return;
    }
    // Must be non-blocking, or DrainWake would hang once the counter is empty.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        HAPLogError(std::string("HAPPlatformRunLoopCreate: eventfd failed: ") + std::strerror(errno));
        return;
    }
    g_loop = new Loop();
    g_loop->wakeFd = fd;
}

void HAPPlatformRunLoopRelease() {
    Loop* loop;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        loop = g_loop;
        g_loop = nullptr;
        // Closed under the lock that WakeLocked's callers hold, so no wake-up writes to a closed
        // descriptor. HAPPlatformRunLoopRun uses the loop without that lock, so it must have
        // returned before the release.
        if (loop) close(loop->wakeFd);
    }
    delete loop;  // queued callbacks are dropped unrun with their context copies
}

void HAPPlatformRunLoopRun() {
    Loop* loop = CurrentLoop();
    if (!loop) {
        HAPLogError("HAPPlatformRunLoopRun: no run loop");
        return;
    }
    t_isLoopThread = true;
    while (!loop->stopRequested.load()) {
        RunQueued(loop);
        if (loop->stopRequested.load()) break;
        RunDueTimers(loop);
        if (loop->stopRequested.load()) break;
        PollAndServe(loop);
    }
    // Cleared so that the loop can run again. A stop requested before the run starts is used up
    // here too: that run returns without serving anything.
    loop->stopRequested.store(false);
    t_isLoopThread = false;
}

void HAPPlatformRunLoopStop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loop) return;
    // The flag is set before the wake-up, so the loop sees it as soon as poll returns.
    g_loop->stopRequested.store(true);
    WakeLocked(g_loop);
}

HAPError HAPPlatformRunLoopScheduleCallback(HAPPlatformRunLoopCallback callback, const void* context,
                                            size_t contextSize) {
    if (!callback) return kHAPError_Unknown;
    if (contextSize > kHAPPlatformRunLoop_MaxContextBytes) return kHAPError_OutOfResources;
    if (!context && contextSize) return kHAPError_Unknown;
    std::lock_guard<std::mutex> lock(g_mutex);
    // A full queue refuses the callback without waiting, so the caller must check the result.
    if (!g_loop || g_loop->queue.size() >= g_capacity) return kHAPError_Unknown;
    g_loop->queue.emplace_back();
    Entry& e = g_loop->queue.back();
    e.callback = callback;
    e.contextSize = contextSize;
    if (contextSize) std::memcpy(e.context, context, contextSize);
    WakeLocked(g_loop);
    return kHAPError_None;
}

void HAPPlatformRunLoopSetQueueCapacityForTests(size_t capacity) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_capacity = capacity ? capacity : kHAPPlatformRunLoop_DefaultQueueCapacity;
}

bool HAPPlatformRunLoopIsLoopThread() { return t_isLoopThread; }

// Milliseconds on the monotonic clock, so setting the system time does not move timers. 12 s and
// 345,678,901 ns give 12345.
uint64_t HAPPlatformClockGetCurrent() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

HAPError HAPPlatformRunLoopRegisterFileDescriptor(int fd, bool wantReadable, bool wantWritable,
                                                  HAPPlatformRunLoopFileDescriptorCallback callback,
                                                  void* context, HAPPlatformRunLoopSourceRef* source) {
    Loop* loop = CurrentLoop();
    if (!loop || fd < 0 || !callback || !source) return kHAPError_Unknown;
    {
        std::lock_guard<std::mutex> lock(loop->sourcesMutex);
        *source = loop->nextId++;
        loop->files[*source] = FileSource{fd, wantReadable, wantWritable, callback, context};
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Wakes a poll that began without this descriptor. The loop may have been released since the
    // first look, hence the comparison.
    if (g_loop == loop) WakeLocked(loop);
    return kHAPError_None;
}

HAPError HAPPlatformRunLoopUpdateFileDescriptor(HAPPlatformRunLoopSourceRef source, bool wantReadable,
                                                bool wantWritable) {
    Loop* loop = CurrentLoop();
    if (!loop) return kHAPError_Unknown;
    {
        std::lock_guard<std::mutex> lock(loop->sourcesMutex);
        auto it = loop->files.find(source);
        if (it == loop->files.end()) return kHAPError_Unknown;
        it->second.wantReadable = wantReadable;
        it->second.wantWritable = wantWritable;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_loop == loop) WakeLocked(loop);
    return kHAPError_None;
}

void HAPPlatformRunLoopUnregisterFileDescriptor(HAPPlatformRunLoopSourceRef source) {
    Loop* loop = CurrentLoop();
    if (!loop) return;
    std::lock_guard<std::mutex> lock(loop->sourcesMutex);
    // No wake-up is needed: a poll under way may still report the descriptor, but PollAndServe
    // then finds no entry and skips it.
    loop->files.erase(source);
}

// The deadline is an absolute time on HAPPlatformClockGetCurrent's clock, not a delay; one already
// past is due at the next turn. A timer fires once.
HAPError HAPPlatformRunLoopRegisterTimer(uint64_t deadlineMs, HAPPlatformRunLoopTimerCallback callback,
                                         void* context, HAPPlatformRunLoopSourceRef* timer) {
    Loop* loop = CurrentLoop();
    if (!loop || !callback || !timer) return kHAPError_Unknown;
    {
        std::lock_guard<std::mutex> lock(loop->sourcesMutex);
        *timer = loop->nextId++;
        loop->timers[{deadlineMs, *timer}] = TimerSource{callback, context};
        loop->timerDeadlines[*timer] = deadlineMs;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The loop may be waiting for a later deadline, so it must work out its timeout again.
    if (g_loop == loop) WakeLocked(loop);
    return kHAPError_None;
}

void HAPPlatformRunLoopCancelTimer(HAPPlatformRunLoopSourceRef timer) {
    Loop* loop = CurrentLoop();
    if (!loop) return;
    std::lock_guard<std::mutex> lock(loop->sourcesMutex);
    auto it = loop->timerDeadlines.find(timer);
    // A timer that has fired or was cancelled before is no longer listed, so cancelling it again
    // does nothing.
    if (it == loop->timerDeadlines.end()) return;
    loop->timers.erase({it->second, timer});
    loop->timerDeadlines.erase(it);
}
