#pragma once
// Keeps "_hap._tcp" registered with the DNS-SD daemon for as long as the
// server wants it: a registration that fails, or dies later (the daemon
// restarts, or was not up yet), is dropped and made again with the current
// name, port and TXT record after a wait of 1 s, doubling up to 30 s. Runs
// on the run loop thread; nothing here waits.
#include <cstdint>
#include <memory>
#include <string>

#include "hap/platform/HAPDNSSDClient.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/platform/HAPRetryBackoff.h"

namespace hap {

class DiscoveryRegistrar : public HAPDNSSDRegistrationListener {
public:
    DiscoveryRegistrar(HAPDNSSDClient* client, RetryBackoff backoff = RetryBackoff());
    ~DiscoveryRegistrar() override;
    DiscoveryRegistrar(const DiscoveryRegistrar&) = delete;
    DiscoveryRegistrar& operator=(const DiscoveryRegistrar&) = delete;

    // Registers, or brings the registration up to date (a changed TXT record
    // is updated in place; a changed name or port registers anew).
    void Register(const std::string& name, uint16_t port, const HAPServiceDiscoveryTXT& txt);
    // Withdraws the registration; no retry is left behind.
    void Stop();
    // The name the daemon registered last ("" while none).
    const std::string& RegisteredName() const { return registeredName_; }

    void OnRegistered(const std::string& registeredName) override;
    void OnRegistrationFailed(int error) override;

private:
    void Attempt();
    void Fail(const std::string& what, int error);
    static void OnRetryDue(HAPPlatformRunLoopSourceRef, void* context);

    HAPDNSSDClient* client_;
    RetryBackoff backoff_;
    bool wanted_ = false;
    std::string name_;
    uint16_t port_ = 0;
    HAPServiceDiscoveryTXT txt_;
    std::unique_ptr<HAPDNSSDRegistration> registration_;
    std::string registeredName_;
    bool retryArmed_ = false;
    HAPPlatformRunLoopSourceRef retryTimer_ = 0;
};

}  // namespace hap
