#pragma once
// The process-wide run loop. One thread runs it; any thread hands work to it.
#include <cstddef>

#include "hap/api/HAPBase.h"
#include "hap/api/HAPPlatformKeyValueStore.h"

struct HAPPlatformRunLoopOptions {
    HAPPlatformKeyValueStore* keyValueStore;
};

typedef void (*HAPPlatformRunLoopCallback)(void* context, size_t contextSize);

constexpr size_t kHAPPlatformRunLoop_MaxContextBytes = 255;

void HAPPlatformRunLoopCreate(const HAPPlatformRunLoopOptions* options);
void HAPPlatformRunLoopRun();
void HAPPlatformRunLoopStop();
void HAPPlatformRunLoopRelease();

// Queues the callback with a copy of the context (at most 255 bytes). Never
// runs it inline and never waits for the loop.
HAPError HAPPlatformRunLoopScheduleCallback(HAPPlatformRunLoopCallback callback, const void* context,
                                            size_t contextSize);
