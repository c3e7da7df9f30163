#pragma once
// A fake DNS-SD daemon client for tests of the discovery seam: it records
// every registration attempt, refuses attempts as planned, answers accepted
// ones on the run loop (as the daemon's answer arrives) and counts
// withdrawals. One instance at a time (FakeClient::Instance()).
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/platform/HAPDNSSDClient.h"

namespace hk::test {

struct AttemptRecord {
    std::chrono::steady_clock::time_point at;
    std::string name;
    uint16_t port;
    HAPServiceDiscoveryTXT txt;
};

class FakeClient;

class FakeRegistration : public HAPDNSSDRegistration {
public:
    FakeRegistration(FakeClient* client, HAPDNSSDRegistrationListener* listener)
        : client(client), listener(listener) {}
    ~FakeRegistration() override;
    int UpdateTXT(const HAPServiceDiscoveryTXT& txt) override;
    FakeClient* client;
    HAPDNSSDRegistrationListener* listener;
};

// Each attempt takes the next planned answer: an error code refuses it at
// once, 0 accepts it (the name comes back later, on the loop, as the daemon's
// answer does). Without a plan every attempt is accepted. An accepted name
// that another service holds (takenNames) is answered later with the
// daemon's name conflict instead.
class FakeClient : public HAPDNSSDClient {
public:
    std::unique_ptr<HAPDNSSDRegistration> Register(const std::string& name, uint16_t port,
                                                   const HAPServiceDiscoveryTXT& txt,
                                                   HAPDNSSDRegistrationListener* listener,
                                                   int* error) override {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.push_back({std::chrono::steady_clock::now(), name, port, txt});
        *error = plan.empty() ? 0 : plan.front();
        if (!plan.empty()) plan.pop_front();
        if (*error) return nullptr;
        auto registration = std::make_unique<FakeRegistration>(this, listener);
        live = registration.get();
        liveId = ++lastId;
        pendingName = name;
        HAPPlatformRunLoopScheduleCallback(Answer, &liveId, sizeof liveId);
        return registration;
    }
    // The daemon's answer; a registration withdrawn meanwhile gets none.
    static void Answer(void* context, size_t) {
        uint64_t target = *static_cast<uint64_t*>(context);
        FakeClient* client = Instance();
        if (!client || !client->live || client->liveId != target) return;
        if (client->takenNames.count(client->pendingName)) {
            client->live->listener->OnRegistrationFailed(kNameConflict);
            return;
        }
        client->live->listener->OnRegistered(client->pendingName);
    }
    static FakeClient*& Instance() {
        static FakeClient* instance = nullptr;
        return instance;
    }

    std::vector<AttemptRecord> Attempts() {
        std::lock_guard<std::mutex> lock(mutex);
        return attempts;
    }
    size_t NumAttempts() {
        std::lock_guard<std::mutex> lock(mutex);
        return attempts.size();
    }

    static constexpr int kNameConflict = -65548;

    std::mutex mutex;
    std::deque<int> plan;
    std::set<std::string> takenNames;  // loop thread
    std::vector<AttemptRecord> attempts;
    int updateError = 0;
    std::vector<HAPServiceDiscoveryTXT> updates;
    std::atomic<int> withdrawn{0};
    FakeRegistration* live = nullptr;  // loop thread
    uint64_t liveId = 0;
    uint64_t lastId = 0;
    std::string pendingName;
};

inline FakeRegistration::~FakeRegistration() {
    client->withdrawn++;
    if (client->live == this) client->live = nullptr;
}

inline int FakeRegistration::UpdateTXT(const HAPServiceDiscoveryTXT& txt) {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->updates.push_back(txt);
    return client->updateError;
}

}  // namespace hk::test
