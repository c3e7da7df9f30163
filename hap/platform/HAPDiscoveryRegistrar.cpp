#include "hap/platform/HAPDiscoveryRegistrar.h"

#include "hap/platform/HAPLog.h"
#include "utils/Utf8.h"

namespace hap {

std::string DiscoveryRegistrar::NumberedName(const std::string& name, unsigned number) {
    const std::string suffix = " #" + std::to_string(number);
    std::string cut = zk::utils::Utf8Truncate(name, kMaxNameBytes - suffix.size());
    // A cut can end on a space: it would show as two before the number.
    cut.erase(cut.find_last_not_of(' ') + 1);
    return cut + suffix;
}

DiscoveryRegistrar::DiscoveryRegistrar(HAPDNSSDClient* client, RetryBackoff backoff)
    : client_(client), backoff_(backoff) {}

DiscoveryRegistrar::~DiscoveryRegistrar() { Stop(); }

void DiscoveryRegistrar::Register(const std::string& name, uint16_t port, const HAPServiceDiscoveryTXT& txt) {
    const bool sameService = name == name_ && port == port_;
    // Another name starts without a number; a new port keeps the number.
    if (name != name_) nameNumber_ = 1;
    wanted_ = true;
    name_ = name;
    port_ = port;
    txt_ = txt;
    // A retry is due anyway: it takes what is current then.
    if (retryArmed_) return;
    if (registration_ && sameService) {
        int e = registration_->UpdateTXT(txt_);
        if (e != 0) Fail("update", e);
        return;
    }
    registration_.reset();
    registeredName_.clear();
    Attempt();
}

void DiscoveryRegistrar::Stop() {
    wanted_ = false;
    nameNumber_ = 1;
    if (retryArmed_) HAPPlatformRunLoopCancelTimer(retryTimer_);
    retryArmed_ = false;
    registration_.reset();
    registeredName_.clear();
    backoff_.Succeeded();
}

void DiscoveryRegistrar::Attempt() {
    int error = 0;
    registration_ = client_->Register(CurrentName(), port_, txt_, this, &error);
    if (!registration_) Fail("registration", error);
}

void DiscoveryRegistrar::OnRegistered(const std::string& registeredName) {
    registeredName_ = registeredName;
    backoff_.Succeeded();
    HAPLogInfo("DNS-SD registered as " + registeredName);
}

void DiscoveryRegistrar::OnRegistrationFailed(int error) { Fail("registration", error); }

// The dead registration goes at once (its descriptor leaves the loop); a new
// one is made when the wait is over.
void DiscoveryRegistrar::Fail(const std::string& what, int error) {
    registration_.reset();
    registeredName_.clear();
    if (!wanted_ || retryArmed_) return;
    if (error == kNameConflict) {
        const std::string taken = CurrentName();
        nameNumber_++;
        HAPLogInfo("DNS-SD name \"" + taken + "\" is taken, registering as \"" + CurrentName() + "\"");
        // Waiting would not free the name; the next one may be free now.
        if (nameNumber_ <= kMaxImmediateNameNumber) {
            Attempt();
            return;
        }
    }
    bool streakStarts = false;
    uint64_t waitMs = backoff_.Failed(&streakStarts);
    retryArmed_ = HAPPlatformRunLoopRegisterTimer(HAPPlatformClockGetCurrent() + waitMs, OnRetryDue, this,
                                                  &retryTimer_) == kHAPError_None;
    if (streakStarts) {
        HAPLogError("DNS-SD " + what + " failed (" + std::to_string(error) + "), " +
                    (retryArmed_ ? "retrying until it succeeds" : "serving without it"));
    }
}

void DiscoveryRegistrar::OnRetryDue(HAPPlatformRunLoopSourceRef, void* context) {
    auto* self = static_cast<DiscoveryRegistrar*>(context);
    self->retryArmed_ = false;
    if (self->wanted_) self->Attempt();
}

}  // namespace hap
