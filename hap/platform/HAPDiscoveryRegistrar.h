#pragma once
// Keeps "_hap._tcp" registered with the DNS-SD daemon for as long as the
// server wants it: a registration that fails, or dies later (the daemon
// restarts, or was not up yet), is dropped and made again with the current
// name, port and TXT record after a wait of 1 s, doubling up to 30 s. A name
// that another service holds already is registered at once as "<name> #2",
// then "#3", and so on. Runs on the run loop thread; nothing here waits.
#include <cstdint>
#include <memory>
#include <string>

#include "hap/platform/HAPDNSSDClient.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/platform/HAPRetryBackoff.h"

namespace hap {

class DiscoveryRegistrar : public HAPDNSSDRegistrationListener {
public:
    // The daemon's answer when the name is taken.
    static constexpr int kNameConflict = -65548;
    // A DNS label's bytes.
    static constexpr size_t kMaxNameBytes = 63;
    // Renames at once up to this number; a daemon that refuses every name
    // is then tried like any other failure, after the waits.
    static constexpr unsigned kMaxImmediateNameNumber = 100;

    // "<name> #<number>", the name cut on a whole character to fit a label.
    static std::string NumberedName(const std::string& name, unsigned number);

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
    // The name asked for, numbered after conflicts.
    std::string CurrentName() const { return nameNumber_ > 1 ? NumberedName(name_, nameNumber_) : name_; }
    void Fail(const std::string& what, int error);
    static void OnRetryDue(HAPPlatformRunLoopSourceRef, void* context);

    HAPDNSSDClient* client_;
    RetryBackoff backoff_;
    bool wanted_ = false;
    std::string name_;
    unsigned nameNumber_ = 1;  // 1: the name as given
    uint16_t port_ = 0;
    HAPServiceDiscoveryTXT txt_;
    std::unique_ptr<HAPDNSSDRegistration> registration_;
    std::string registeredName_;
    bool retryArmed_ = false;
    HAPPlatformRunLoopSourceRef retryTimer_ = 0;
};

}  // namespace hap
