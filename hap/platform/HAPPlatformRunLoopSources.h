#pragma once
// The run loop's own sources for the server and the tests: descriptors,
// one-shot timers on the monotonic clock, and the loop-thread check.
#include <cstddef>
#include <cstdint>

#include "hap/api/HAPPlatformRunLoop.h"

typedef uint64_t HAPPlatformRunLoopSourceRef;

typedef void (*HAPPlatformRunLoopFileDescriptorCallback)(HAPPlatformRunLoopSourceRef source, int fd,
                                                         bool readable, bool writable, void* context);
typedef void (*HAPPlatformRunLoopTimerCallback)(HAPPlatformRunLoopSourceRef timer, void* context);

// Calls back when the descriptor is readable (also on hang-up or error) or
// writable, as asked. Needs a loop; any thread, also inside a callback.
HAPError HAPPlatformRunLoopRegisterFileDescriptor(int fd, bool wantReadable, bool wantWritable,
                                                  HAPPlatformRunLoopFileDescriptorCallback callback,
                                                  void* context, HAPPlatformRunLoopSourceRef* source);
HAPError HAPPlatformRunLoopUpdateFileDescriptor(HAPPlatformRunLoopSourceRef source, bool wantReadable,
                                                bool wantWritable);
void HAPPlatformRunLoopUnregisterFileDescriptor(HAPPlatformRunLoopSourceRef source);

// Milliseconds on the monotonic clock.
uint64_t HAPPlatformClockGetCurrent();

// One-shot timer; due timers run in deadline order, then registration order.
HAPError HAPPlatformRunLoopRegisterTimer(uint64_t deadlineMs, HAPPlatformRunLoopTimerCallback callback,
                                         void* context, HAPPlatformRunLoopSourceRef* timer);
void HAPPlatformRunLoopCancelTimer(HAPPlatformRunLoopSourceRef timer);

// True only while HAPPlatformRunLoopRun executes on the calling thread.
bool HAPPlatformRunLoopIsLoopThread();

// Test seam: the capacity of the callback queue (0 restores the default).
void HAPPlatformRunLoopSetQueueCapacityForTests(size_t capacity);
constexpr size_t kHAPPlatformRunLoop_DefaultQueueCapacity = 65536;
