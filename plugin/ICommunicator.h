/*
 * Defines the interface through which a plugin reports to the host and asks it for data. Reports
 * such as discovery results, online state and input values go out through it, while the getters
 * and LoadString bring settings and texts back. Commands from the host can be tied to plugin code
 * with RegisterWebservice, whose handlers take a request and return the answer.
 */
#pragma once
#include <picojson.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugin/PluginTypes.h"

namespace zk::plugin {

using WebserviceHandler = std::function<xWebserviceAnswer_t(xWebserviceRequest_t&)>;

// What the plugin object calls on the host link. Every operation may be called
// from any thread; sending only queues a frame.
class ICommunicator {
public:
    virtual ~ICommunicator() = default;
    // The two atomics are shared with the caller by reference, so another thread can clear
    // keepRunning or read attempts while the call is running. Both must outlive the call.
    virtual int HandleOAuthTokenAcquisition(xOAuthInfo_t& info, xTokenInfo_t& token,
                                            std::atomic<bool>& keepRunning, std::atomic<int>& attempts) = 0;
    virtual int HandleOAuthTokenRefresh(xOAuthInfo_t& info, xTokenInfo_t& token) = 0;
    virtual void Log(const char* text) = 0;
    // The list is a non-const reference, so callers need a named vector even to report that
    // nothing was found.
    virtual void OnDiscoveryFinished(std::vector<xChild_t>& children) = 0;
    virtual void OnDiscoveryError(xErrorInfo_t& error) = 0;
    virtual void OnChildUnavailable(std::string id) = 0;
    virtual void OnNewChildsAvailable(std::vector<xChild_t>& children) = 0;
    virtual void SetOnlineState(bool online, bool force) = 0;
    // Waits up to timeoutMs until every frame queued so far has been written;
    // false on time-out. For the last reports before the process ends.
    virtual bool WaitUntilSent(uint32_t timeoutMs) {
        (void)timeoutMs;
        // This default waits for nothing and reports success; an implementation that queues frames
        // has to override it for the result to mean anything.
        return true;
    }
    virtual void SetDigitalIn(std::string id, bool value, bool force) = 0;
    virtual void SetAnalogIn(std::string id, double value, bool force) = 0;
    virtual void SetTextIn(std::string id, std::string value, bool force) = 0;
    // Hands out a bare pointer without a lock, so the text behind it must stay valid after the
    // return.
    virtual const char* GetQuenboxSerial() = 0;
    virtual void PublishMdnsService(std::string name, std::string type, unsigned int port,
                                    std::vector<std::string>& records) = 0;
    virtual void ShowPredefinedSystemMessage(int id, int preset, std::string devGenId) = 0;
    virtual void ShowSystemMessage(int id, xSystemMessage_t message, std::string devGenId) = 0;
    virtual void SetSystemMessageToHistoric(int id, std::string devGenId) = 0;
    virtual void IdentifyQuenbox(bool start) = 0;
    virtual const xApiAccess_t& GetApiAccessData() = 0;
    virtual std::string GetLanguageCode() = 0;
    virtual std::string GetPluginId() = 0;
    virtual unsigned int GetQuenboxVersion() = 0;
    virtual int GetTimezoneOffset() = 0;
    // The handler is kept for later calls, so whatever it captures by pointer or reference must
    // live as long as the registration.
    virtual void RegisterWebservice(std::string name, WebserviceHandler handler) = 0;
    virtual void SendMessage(std::string cmd, std::map<std::string, picojson::value>& msg) = 0;
    virtual std::string LoadString(unsigned int id) = 0;
    virtual std::string LoadString(std::string key) = 0;
    virtual bool IsQuenboxReady() = 0;
};

}  // namespace zk::plugin
