#pragma once
// The seam between the server's service discovery and the system's DNS-SD
// daemon: registrations of "_hap._tcp" and their results. The system client
// speaks to the daemon; tests put a fake in its place.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> HAPServiceDiscoveryTXT;

// Told, on the run loop, how a registration fared. A failure means the
// registration is dead: the listener drops it (it may delete it right there).
class HAPDNSSDRegistrationListener {
public:
    virtual ~HAPDNSSDRegistrationListener() = default;
    virtual void OnRegistered(const std::string& registeredName) = 0;
    virtual void OnRegistrationFailed(int error) = 0;
};

// One registration; deleting it withdraws it.
class HAPDNSSDRegistration {
public:
    virtual ~HAPDNSSDRegistration() = default;
    // 0, or the daemon's error code.
    virtual int UpdateTXT(const HAPServiceDiscoveryTXT& txt) = 0;
};

class HAPDNSSDClient {
public:
    virtual ~HAPDNSSDClient() = default;
    // Starts a registration; its result comes later through the listener.
    // Null with *error set when it cannot even start (no daemon, no bus).
    virtual std::unique_ptr<HAPDNSSDRegistration> Register(const std::string& name, uint16_t port,
                                                           const HAPServiceDiscoveryTXT& txt,
                                                           HAPDNSSDRegistrationListener* listener,
                                                           int* error) = 0;
};

// The client of the system's daemon (Avahi's dns_sd compatibility library).
HAPDNSSDClient* HAPDNSSDSystemClient();
