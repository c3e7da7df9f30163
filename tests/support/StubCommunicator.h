/*
 * Implements ICommunicator with empty bodies and fixed return values, so code under test can call
 * the whole interface without a host. SendMessage is the one method that changes state: it adds to
 * a public counter that a test reads directly. Nothing is stored from the arguments, so a test can
 * check how many messages were sent but not what they held.
 */
#pragma once
// A host link that does nothing but count the messages it is asked to send:
// for tests that need an ICommunicator without a socket.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "plugin/ICommunicator.h"

namespace hk::test {

class CStubCommunicator : public zk::plugin::ICommunicator {
public:
    // Atomic, so code under test may send from its own threads while the test reads the count.
    std::atomic<uint64_t> messages{0};

    // The map comes in by non-const reference but is left as the caller filled it.
    void SendMessage(std::string, std::map<std::string, picojson::value>&) override { ++messages; }

    // Returns -1 at once, without waiting on the atomics or writing to the token arguments; the
    // refresh below does the same.
    int HandleOAuthTokenAcquisition(zk::plugin::xOAuthInfo_t&, zk::plugin::xTokenInfo_t&, std::atomic<bool>&,
                                    std::atomic<int>&) override {
        return -1;
    }
    int HandleOAuthTokenRefresh(zk::plugin::xOAuthInfo_t&, zk::plugin::xTokenInfo_t&) override { return -1; }
    void Log(const char*) override {}
    void OnDiscoveryFinished(std::vector<zk::plugin::xChild_t>&) override {}
    void OnDiscoveryError(zk::plugin::xErrorInfo_t&) override {}
    void OnChildUnavailable(std::string) override {}
    void OnNewChildsAvailable(std::vector<zk::plugin::xChild_t>&) override {}
    void SetOnlineState(bool, bool) override {}
    void SetDigitalIn(std::string, bool, bool) override {}
    void SetAnalogIn(std::string, double, bool) override {}
    void SetTextIn(std::string, std::string, bool) override {}
    // A string literal lives for the whole program, so the returned pointer stays valid even after
    // the stub is gone.
    const char* GetQuenboxSerial() override { return ""; }
    void PublishMdnsService(std::string, std::string, unsigned int, std::vector<std::string>&) override {}
    void ShowPredefinedSystemMessage(int, int, std::string) override {}
    void ShowSystemMessage(int, zk::plugin::xSystemMessage_t, std::string) override {}
    void SetSystemMessageToHistoric(int, std::string) override {}
    void IdentifyQuenbox(bool) override {}
    // Hands out a reference to the member, so it must not be used after the stub is destroyed.
    const zk::plugin::xApiAccess_t& GetApiAccessData() override { return access; }
    std::string GetLanguageCode() override { return "ENU"; }
    std::string GetPluginId() override { return ""; }
    unsigned int GetQuenboxVersion() override { return 0; }
    int GetTimezoneOffset() override { return 0; }
    void RegisterWebservice(std::string, zk::plugin::WebserviceHandler) override {}
    std::string LoadString(unsigned int) override { return ""; }
    std::string LoadString(std::string) override { return ""; }
    // True from the first call, so a caller that checks for readiness goes straight on.
    bool IsQuenboxReady() override { return true; }

private:
    zk::plugin::xApiAccess_t access;
};

}  // namespace hk::test
