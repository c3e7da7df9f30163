// The system's DNS-SD daemon through Avahi's dns_sd compatibility library.
// Each registration's descriptor is watched on the run loop; its result is
// handed on only after the library's call has returned, so that the listener
// may drop the registration at once.
#include <arpa/inet.h>
#include <dns_sd.h>

#include "hap/platform/HAPDNSSDClient.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"

namespace {

class SystemRegistration : public HAPDNSSDRegistration {
public:
    explicit SystemRegistration(HAPDNSSDRegistrationListener* listener) : listener_(listener) {}
    ~SystemRegistration() override {
        // The source leaves the run loop before the library closes the descriptor; otherwise the
        // loop could poll a closed or reused number and call back with a dead context.
        if (hasSource_) HAPPlatformRunLoopUnregisterFileDescriptor(source_);
        if (ref_) DNSServiceRefDeallocate(ref_);
    }

    // Returns 0 or an error code. After a failure the object may still hold a live ref_, which the
    // destructor releases. The library keeps the address of this object as its context, so the
    // object must not move.
    int Start(const std::string& name, uint16_t port, const HAPServiceDiscoveryTXT& txt) {
        TXTRecordRef record;
        BuildTXT(&record, txt);
        // The library wants the port in network byte order. The two nulls leave the domain and the
        // host to the daemon's defaults.
        DNSServiceErrorType e = DNSServiceRegister(
            &ref_, 0, kDNSServiceInterfaceIndexAny, name.c_str(), "_hap._tcp", nullptr, nullptr, htons(port),
            TXTRecordGetLength(&record), TXTRecordGetBytesPtr(&record), OnResult, this);
        TXTRecordDeallocate(&record);
        if (e != kDNSServiceErr_NoError) {
            // A failed call leaves no usable reference, so the destructor must find null here.
            ref_ = nullptr;
            return e;
        }
        int fd = DNSServiceRefSockFD(ref_);
        if (fd < 0 || HAPPlatformRunLoopRegisterFileDescriptor(fd, true, false, OnReadable, this, &source_) !=
                          kHAPError_None) {
            return kDNSServiceErr_Unknown;  // its result could never arrive
        }
        hasSource_ = true;
        return 0;
    }

    int UpdateTXT(const HAPServiceDiscoveryTXT& txt) override {
        TXTRecordRef record;
        BuildTXT(&record, txt);
        // A null record reference means the service's primary TXT record, and a lifetime of 0 lets
        // the daemon choose.
        DNSServiceErrorType e = DNSServiceUpdateRecord(ref_, nullptr, 0, TXTRecordGetLength(&record),
                                                       TXTRecordGetBytesPtr(&record), 0);
        TXTRecordDeallocate(&record);
        return e;
    }

private:
    static void BuildTXT(TXTRecordRef* record, const HAPServiceDiscoveryTXT& txt) {
        // With no buffer given the library allocates its own as values are added, so whoever calls
        // BuildTXT must deallocate the record.
        TXTRecordCreate(record, 0, nullptr);
        for (const auto& [key, value] : txt) {
            TXTRecordSetValue(record, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
        }
    }

    // Runs inside DNSServiceProcessResult, so it only stores the outcome. Telling the listener
    // here could free the reference while the library is still using it.
    static void OnResult(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                         const char*, const char*, void* context) {
        auto* self = static_cast<SystemRegistration*>(context);
        self->resultPending_ = true;
        self->error_ = error;
        self->name_ = name ? name : "";
    }

    static void OnReadable(HAPPlatformRunLoopSourceRef, int, bool, bool, void* context) {
        auto* self = static_cast<SystemRegistration*>(context);
        // May call OnResult before it returns. An error reported there takes precedence over the
        // one returned here: a stored name conflict, for instance, must reach the listener as
        // such, because DiscoveryRegistrar answers it with a new name and not with a wait.
        DNSServiceErrorType e = DNSServiceProcessResult(self->ref_);
        // A broken link to the daemon leaves the descriptor readable for
        // ever: it is a failure like any other.
        if (e != kDNSServiceErr_NoError &&
            !(self->resultPending_ && self->error_ != kDNSServiceErr_NoError)) {
            self->resultPending_ = true;
            self->error_ = e;
        }
        // The call can succeed without delivering a result; there is nothing to tell then.
        if (!self->resultPending_) return;
        // Cleared before the listener is called, since this object may be gone afterwards.
        self->resultPending_ = false;
        HAPDNSSDRegistrationListener* listener = self->listener_;
        // The listener may delete this registration: nothing of it is touched after.
        if (self->error_ != kDNSServiceErr_NoError)
            listener->OnRegistrationFailed(self->error_);
        else
            listener->OnRegistered(self->name_);
    }

    HAPDNSSDRegistrationListener* listener_;
    DNSServiceRef ref_ = nullptr;
    HAPPlatformRunLoopSourceRef source_ = 0;
    bool hasSource_ = false;
    bool resultPending_ = false;
    DNSServiceErrorType error_ = kDNSServiceErr_NoError;
    std::string name_;
};

class SystemClient : public HAPDNSSDClient {
public:
    std::unique_ptr<HAPDNSSDRegistration> Register(const std::string& name, uint16_t port,
                                                   const HAPServiceDiscoveryTXT& txt,
                                                   HAPDNSSDRegistrationListener* listener,
                                                   int* error) override {
        auto registration = std::make_unique<SystemRegistration>(listener);
        *error = registration->Start(name, port, txt);
        // Dropping the registration here runs its destructor, which cleans up whatever Start had
        // set up.
        if (*error != 0) return nullptr;
        return registration;
    }
};

}  // namespace

HAPDNSSDClient* HAPDNSSDSystemClient() {
    // Created on first use and never deleted, so the pointer stays valid until the process ends.
    static SystemClient* client = new SystemClient();
    return client;
}
