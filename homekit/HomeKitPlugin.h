#pragma once
// The plugin object: what the host link calls (init data, commands, exit),
// the main loop with its connection passes on the main thread, the listener
// of the controller session, of its "modifications" state, of the accessory
// factory and of the HomeKit application; also the log routing, the log
// rotation and the version texts.
//
// Threads: the main loop and every pass run on the main thread, which alone
// creates and deletes the controller session. The host link thread hands in
// the init data and commands; the session's threads, the factory's workers
// and "HomeKitLoop" call the listeners.
//
// Locks, all leaves of this object and never held while the session, the
// application, the factory or the host link is called:
// - credMutex: user, token, port, serial, plugin id and the three HomeKit
//   texts (copies are taken under it);
// - sessionMutex: the session pointer and its count of uses; a user takes a
//   use and calls the session outside the lock;
// - mtx: the reported-active and reported-paired values;
// - waitMutex: what the main thread waits for (init data, the session's
//   state, the end of the run loop, a stop); nothing else is asked under it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "homekit/IHomeKitAppListener.h"
#include "homekit/IPluginServices.h"
#include "homekit/accessories/IAccessoryListener.h"
#include "plugin/ICommunicator.h"
#include "plugin/IPlugin.h"
#include "wscommunicator/ModelListeners.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace hk::test {
class PluginTestAccess;
}

namespace zk::homekit {

class CWsCommLogger;
class CWebserviceHandler;
class IPluginAccessoryFactory;

// "notconnected" and the like; other values "-unhandled communicatorstate: <n>-".
std::string TranslateCommunicatorState(int state);

class CHomeKitPlugin : public zk::plugin::IPlugin,
                       public zk::wscommunicator::ICommunicatorListener,
                       public zk::wscommunicator::IStateListener,
                       public IAccessoryListener,
                       public IHomeKitAppListener {
public:
    static constexpr int32_t kPassFailed = -80;

    // Created on first use and never destroyed: the log size check, the timer
    // and the signal handler may still reach it while the process ends.
    static CHomeKitPlugin* Instance();

    // The process uses Instance(); tests construct and destroy their own.
    // Starts the log router and installs the log size check.
    CHomeKitPlugin();
    virtual ~CHomeKitPlugin();
    CHomeKitPlugin(const CHomeKitPlugin&) = delete;
    CHomeKitPlugin& operator=(const CHomeKitPlugin&) = delete;

    // ---- Start-up and the main loop (HomeKitPlugin.cpp, HomeKitPluginLoop.cpp) ----
    void LogBoot();
    int32_t MainLoop(std::string pluginId);
    void StopPlugin();
    // Moves a log file of more than 1 MiB to the archive (one at a time).
    void CheckLogFileSize();
    std::string GetFullVersionString(bool withBuild);

    // IPlugin
    void SetCommunicator(zk::plugin::ICommunicator* communicator) override;
    void HandleReceiveInit(std::string data) override;
    std::string GetVersionString() override;
    void Exit() override;
    void BeginDiscovery() override;
    void SetDigitalOut(std::string id, bool value) override;
    void SetAnalogOut(std::string id, double value) override;
    void SetTextOut(std::string id, std::string value) override;
    void QuenboxSpsIsRestarting() override;
    void HandleCommand(std::string cmd, picojson::value& msg) override;

    // ICommunicatorListener: the first four are the factory's business.
    void OnOutOfService() override {}
    void OnStructureChanged(bool) override {}
    void OnNewControlsAvailable() override {}
    void OnAllStatesReady() override {}
    void OnUnauthorized() override;
    void OnCommunicatorStateChanged(zk::wscommunicator::communicatorstate previous,
                                    zk::wscommunicator::communicatorstate current) override;

    // IStateListener, for the "modifications" state only.
    void OnStateReady(zk::wscommunicator::CState* state) override;
    void OnStateChanged(zk::wscommunicator::CState* state) override;
    void OnStateObsolete(std::string uuid) override;

    // IAccessoryListener
    void OnAccessoriesUnavailable() override;
    void OnAccessoriesReady() override;

    // IHomeKitAppListener
    void OnPairingStateChanged(bool paired) override;
    void OnHomeKitActiveChanged(bool active) override;

    // Services for the accessory model, the webservices and the signal handler.
    void SetPluginOnlineStatus(bool online);
    // The process's clean-up: offline, and no later online report.
    void GoOfflineForGood();
    void IdentifyQuenbox(bool start);
    bool DoesQbUseFahrenheit();
    void HandleModificationsUpdate(const std::string& value);
    bool ParseHomeKitInitData(const std::string& data);
    void FactoryReset();
    bool IsWsCommActive();
    bool IsSwitchingUser() const { return switchingUser.load(); }
    void GetWebsocketUser(std::string& out);
    bool IsPluginCommActive();
    bool IsRunning() const { return running.load(); }
    // Tests only, between main loops of one process: the singleton as
    // created (running, no init data, nothing reported). Not while a main
    // loop runs.
    void ResetForTests();

    // The accessory factory the passes start, and the application serves
    // (bridge and lookups). Null: none; the application then has no bridge.
    void SetAccessoryFactory(IPluginAccessoryFactory* factory);
    IPluginAccessoryFactory* GetAccessoryFactory() const { return accessoryFactory.load(); }

    // Waits and polls. The defaults are the production values; the waits end
    // early when what they wait for happens.
    struct xPluginTimings_t {
        uint32_t initWaitSteps = 4001;
        uint32_t initWaitStepMs = 50;
        uint32_t startPollSteps = 4000;
        uint32_t startPollStepMs = 5;
        // How often a running pass looks without being woken: a safety net
        // only, since it is woken when the run loop ends or the session gave up.
        uint32_t passWakeMs = 10000;
        zk::wscommunicator::xCommunicatorTimings_t session;
    };
    void SetTimings(const xPluginTimings_t& timings);
    xPluginTimings_t GetTimings();

    // The session of the current pass, held while in use; empty between passes.
    class SessionUse {
    public:
        explicit SessionUse(CHomeKitPlugin* plugin);
        ~SessionUse();
        SessionUse(const SessionUse&) = delete;
        SessionUse& operator=(const SessionUse&) = delete;
        zk::wscommunicator::CQbWebsocketCommunicator* get() const { return session; }
        zk::wscommunicator::CQbWebsocketCommunicator* operator->() const { return session; }
        explicit operator bool() const { return session != nullptr; }

    private:
        CHomeKitPlugin* plugin;
        zk::wscommunicator::CQbWebsocketCommunicator* session;
    };

private:
    friend class hk::test::PluginTestAccess;
    friend class SessionUse;

    // The accessory model's view of the plugin (identify, temperature unit).
    class CServices : public IPluginServices {
    public:
        explicit CServices(CHomeKitPlugin* owner) : plugin(owner) {}
        void IdentifyQuenbox(bool start) override { plugin->IdentifyQuenbox(start); }
        bool DoesQbUseFahrenheit() override { return plugin->DoesQbUseFahrenheit(); }

    private:
        CHomeKitPlugin* plugin;
    };

    static void RotateLogFile();
    static std::string FullVersion(bool withBuild);

    // The pass and its helpers (main thread).
    int32_t WsCommLoop();
    int32_t LeavePass(const std::string& reason);
    bool StartCommunication();
    // Until the session is ready, or waits only for states of controls the
    // factory does not map; false when it failed or the start poll ran out.
    bool WaitForSessionStart(zk::wscommunicator::CQbWebsocketCommunicator* current);
    bool SupportedControlsReady(zk::wscommunicator::CQbWebsocketCommunicator* session);
    void RegisterForModifications(zk::wscommunicator::CQbWebsocketCommunicator* session);
    void UnregisterFromModifications();
    // Makes `session` current; a previous one loses the listener and is deleted.
    void setQbWebsocketCommunicator(zk::wscommunicator::CQbWebsocketCommunicator* session);
    void CleanupCommLoop();
    void InitializePluginIOs();
    void Notify();
    void SetAuthInfo(bool value);

    struct xCredentials_t {
        std::string user;
        std::string token;
        uint32_t port = 80;
        std::string serial;
        std::string pluginId;
        std::string hkToken;
        std::string hkUuid;
        std::string hkSetupId;
    };
    xCredentials_t GetCredentials();

    CWebserviceHandler* webserviceHandler = nullptr;
    int32_t reportedActive = -1;  // mtx
    int32_t reportedPaired = -1;  // mtx
    std::mutex mtx;
    std::atomic<zk::plugin::ICommunicator*> communicator{nullptr};
    std::atomic<bool> running{true};
    std::atomic<bool> offlineForGood{false};
    std::atomic<bool> authInfo{false};
    std::mutex credMutex;
    xCredentials_t credentials;  // credMutex
    zk::plugin::xChild_t ownChild;
    std::vector<zk::plugin::xChild_t> children;

    std::mutex sessionMutex;
    std::condition_variable sessionCv;
    zk::wscommunicator::CQbWebsocketCommunicator* session = nullptr;  // sessionMutex
    int sessionUses = 0;                                              // sessionMutex
    std::atomic<bool> sessionStarted{false};
    // The pass runs its application: a session that gave up now is replaced.
    std::atomic<bool> passServing{false};
    std::atomic<bool> sessionGaveUp{false};
    std::atomic<bool> unauthorizedSeen{false};

    CWsCommLogger* wsLogger = nullptr;
    CServices services{this};
    std::atomic<IPluginAccessoryFactory*> accessoryFactory{nullptr};
    std::mutex modsMutex;  // a leaf: the remembered state's uuid
    std::atomic<zk::wscommunicator::CState*> modifications{nullptr};
    std::string modificationsUuid;  // modsMutex
    std::atomic<bool> switchingUser{false};

    std::mutex waitMutex;
    std::condition_variable waitCv;
    uint64_t wakeups = 0;     // waitMutex: counts Notify calls
    std::mutex timingsMutex;  // a leaf
    xPluginTimings_t timings;
};

}  // namespace zk::homekit
