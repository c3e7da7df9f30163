// CHomeKitApp: the session table, the pairing state, the pairing resets, the
// crash on request and the lookups that the accessory model calls.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "hap/api/HAPAccessoryServer.h"
#include "hap/api/HAPPlatformKeyValueStore.h"
#include "homekit/ConfigHandler.h"
#include "homekit/HomeKitApp.h"
#include "homekit/IAccessoryLookup.h"
#include "homekit/IBridgeAccessorySource.h"
#include "homekit/KeyValueStore.h"
#include "utils/FSHandler.h"
#include "utils/Log.h"
#include "utils/Timer.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkApp";
// Together with the step length this caps the wait in HkCrash: 100 steps of 10 ms, about one
// second.
constexpr int kCrashWaitSteps = 100;
constexpr int kCrashWaitStepMs = 10;

void Error(const std::string& text) { CLog::Instance()->e(kTag, text); }
}  // namespace

// The cached flag counts only while a server exists. Without the first test, a true left by the
// last HkUpdatePairingState could outlive its server.
bool CHomeKitApp::IsPaired() const { return serverState.load() != kNoServer && paired.load(); }

int CHomeKitApp::GetHAPSessionPairingId(const HAPSession* session) const {
    return HAPSessionGetPairingID(session);
}

std::string CHomeKitApp::GetSessionInfo(const HAPSession* session) const {
    char text[200];
    std::snprintf(text, sizeof text, "Session(P:%p,PID:%02d)", static_cast<const void*>(session),
                  GetHAPSessionPairingId(session));
    return text;
}

// Nothing is rescheduled here. The interval is read when a session is added and when
// CleanupSessions returns, the idle limit when a clean-up runs.
void CHomeKitApp::SetSessionSettings(const xSessionSettings_t& settings) {
    cleanupIntervalMs.store(settings.cleanupIntervalMs);
    cleanupIdleSeconds.store(settings.idleSeconds);
}

// The table is keyed by the session pointer. Adding a known session or removing an unknown one is
// logged and leaves the table as it was, but the timer and pairing checks at the end still run.
void CHomeKitApp::SetHAPSessionActive(HAPSession* session, bool active) {
    const bool present = sessions.count(session) != 0;
    if (active) {
        if (present) {
            Error("SetHAPSessionActive - ERROR, session already added! " + GetSessionInfo(session));
        } else {
            // Stores the pairing id as it is at this moment; a later change in the session does
            // not reach the table by itself.
            sessions[session] = GetHAPSessionPairingId(session);
            // Keeps a clean-up that is already due.
            zk::utils::CTimer::Instance()->ScheduleCallbackIn(
                this, [this] { return CleanupSessions(); }, cleanupIntervalMs.load(), false);
        }
    } else if (present) {
        sessions.erase(session);
        if (IBridgeAccessorySource* source = bridgeSource.load()) source->RemoveDataForSession(session);
    } else {
        Error("SetHAPSessionActive - ERROR, session not found! with PairingID: " + GetSessionInfo(session));
    }
    // With no session left there is nothing to clean up, so the timer callback goes too; the next
    // session added schedules it again.
    if (sessions.empty()) zk::utils::CTimer::Instance()->RemoveFromCallback(this);
    HkUpdatePairingState();
}

// Does no clean-up itself: it hands the work to the HomeKit loop and returns the current interval,
// so a changed setting is picked up here.
uint32_t CHomeKitApp::CleanupSessions() {
    PerformOnHkLoop(kHkCleanupSessions);
    return cleanupIntervalMs.load();
}

void CHomeKitApp::HkCleanupSessions() {
    CLog::Instance()->w("Cleanup", "Looking for idle sessions to clean up!", "");
    if (HAPAccessoryServer* server = accessoryServer.load()) {
        HAPAccessoryServerSessionCleanup(server, cleanupIdleSeconds.load());
    }
}

void CHomeKitApp::HkUpdatePairingState() {
    HAPAccessoryServer* server = accessoryServer.load();
    if (!server) return;
    bool now = HAPAccessoryServerIsPaired(server);
    // The exchange stores the new value and yields the old one in a single step, so listeners are
    // told about a change and not about every session that comes or goes.
    if (paired.exchange(now) != now) DispatchPairingStateChanged();
}

// True means the server is active already. A start requested here still returns false, so the
// caller has to ask again later.
bool CHomeKitApp::ReadyAccessoryServerForPairing() {
    if (IsAccessoryServerActive()) return true;
    // Started, its listener waiting for the port: it comes online by itself.
    if (IsLoopActive() && IsAccServerRunning()) return false;
    if (IsLoopActive() && IsAccServerIdle()) {
        PerformOnHkLoop(kHkStartAccessoryServer);
        return false;
    }
    Error(
        "ReadyAccessoryServerForPairing: not running, cannot start, either loop not active or currently "
        "stopping!");
    return false;
}

// A true result means the attempts were reset and, if paired, that the removal was handed to the
// loop. It does not wait for HkRemovePairings, whose failure is logged there and not returned
// here.
bool CHomeKitApp::ResetPairing(std::string* failure) {
    CConfigHandler::Clear();
    // The owner has acted: wrong codes tried before no longer hold pair-setup
    // back, paired or not. Its failure does not keep the pairings.
    std::string attemptsFailure;
    const bool attemptsReset = ResetPairSetupAttempts(&attemptsFailure);
    bool pairingsReset = true;
    if (IsPaired()) {
        // The pairings are cleared with the server stopped; HkRemovePairings starts it again
        // afterwards.
        if (StopAccessoryServer()) {
            PerformOnHkLoop(kHkRemovePairings);
        } else {
            Error("   could not stop accessory server, cannot reset pairing!");
            pairingsReset = false;
        }
    }
    // Both failures can occur together and are then joined by "; ". On full success the text is
    // set to empty.
    if (failure) {
        std::string text = attemptsFailure;
        if (!pairingsReset) {
            text += std::string(text.empty() ? "" : "; ") +
                    "The accessory server could not be stopped, the pairings were not removed";
        }
        *failure = text;
    }
    return attemptsReset && pairingsReset;
}

// Each call draws a ticket, and a reset reports the highest ticket it covers. With tickets 3 and 4
// waiting, one reset that reports 4 answers both callers.
bool CHomeKitApp::ResetPairSetupAttempts(std::string* failure) {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(pairSetupResetMutex);
        ticket = ++pairSetupResetsAsked;
    }
    bool ok = false;
    bool done = serverState.load() != kNoServer && PerformOnHkLoop(kHkResetPairSetupAttempts) &&
                WaitForPairSetupReset(ticket, &ok);
    // The state is read again because the server may have gone during the wait. If one still
    // exists, the record is left to the loop and the call reports failure.
    if (!done && serverState.load() == kNoServer) {
        // No server reads the record: it goes at once, from here.
        const std::string root = zk::utils::FSHandler::GetKVStoragePath("");
        HAPPlatformKeyValueStore store{root.c_str(), nullptr, nullptr};
        ok = HAPAccessoryServerResetPairSetupAttempts(&store) == kHAPError_None;
        if (!ok) Error("   Failed to reset the failed pair-setup attempts!");
        NotePairSetupReset(ticket, ok);
        done = true;
    }
    if (failure) {
        const std::string record = zk::utils::FSHandler::GetKVStoragePath(KVRecordName(
            kHAPKeyValueStoreDomain_Configuration, kHAPKeyValueStoreKey_Configuration_PairSetupAttempts));
        failure->clear();
        if (!done) {
            *failure =
                "The failed pair-setup attempts were not reset: the HomeKit loop did not carry it out, " +
                record + " may remain";
        } else if (!ok) {
            *failure =
                "The failed pair-setup attempts could not be reset: " + record + " could not be removed";
        }
    }
    return done && ok;
}

// Waits for a reset covering the ticket, for at most about serverPollSteps times serverPollStepMs.
// ok is written only when this returns true.
bool CHomeKitApp::WaitForPairSetupReset(uint64_t ticket, bool* ok) {
    const xAppSettings_t s = GetSettings();
    std::unique_lock<std::mutex> lock(pairSetupResetMutex);
    for (uint32_t i = 0;; i++) {
        // Tested before the limits below, so a result that arrives during the last step still
        // counts.
        if (pairSetupResetsDone >= ticket) {
            *ok = pairSetupResetOk;
            return true;
        }
        // A loop that faulted or disposed of its server will not run it.
        if (i >= s.serverPollSteps || LoopHeldByFault() || serverState.load() == kNoServer) return false;
        // Releases the mutex while waiting, which lets NotePairSetupReset report. An early wake-up
        // uses up a step and merely repeats the tests.
        pairSetupResetCv.wait_for(lock, std::chrono::milliseconds(s.serverPollStepMs));
    }
}

void CHomeKitApp::NotePairSetupReset(uint64_t upTo, bool ok) {
    {
        std::lock_guard<std::mutex> lock(pairSetupResetMutex);
        // Keeps the done count from going backwards: if 6 is recorded and a reset for 5 reports
        // late, its result is dropped.
        if (upTo <= pairSetupResetsDone) return;  // a later reset has reported already
        pairSetupResetsDone = upTo;
        pairSetupResetOk = ok;
    }
    pairSetupResetCv.notify_all();
}

void CHomeKitApp::HkResetPairSetupAttempts() {
    uint64_t upTo;
    {
        std::lock_guard<std::mutex> lock(pairSetupResetMutex);
        // Must be read before the reset starts. A request made during the reset gets a higher
        // ticket and needs another run.
        upTo = pairSetupResetsAsked;
        // Requests can be merged: if tickets 5 and 6 are both queued, the first run covers both
        // and the second ends here.
        if (upTo == pairSetupResetsDone) return;  // nothing asked since the last reset
    }
    // Every request up to upTo was made before this reset begins.
    const bool ok = HAPAccessoryServerResetPairSetupAttempts(&kvStore) == kHAPError_None;
    if (!ok) Error("   Failed to reset the failed pair-setup attempts!");
    NotePairSetupReset(upTo, ok);
}

void CHomeKitApp::HkRemovePairings() {
    if (HAPKeystoreClearPairings(&kvStore) != kHAPError_None) {
        Error("   Failed to remove all pairings!");
        // After a failed removal the server is not started again, since pairings may remain; the
        // app is stopped instead.
        Stop();
        return;
    }
    StartAccessoryServer();
}

void CHomeKitApp::FactoryReset() {
    using zk::utils::FSHandler;
    FSHandler::Delete(FSHandler::GetKVStoragePath(""));
    FSHandler::Delete("web/homekit.html");
    FSHandler::Delete("web/homekit.svg");
    Stop();
}

void CHomeKitApp::SetSendQueueEmptyProbe(std::function<bool()> probe) {
    std::lock_guard<std::mutex> lock(probeMutex);
    sendQueueEmptyProbe = std::move(probe);
}

void CHomeKitApp::Crash() { PerformOnHkLoop(kHkCrash); }

void CHomeKitApp::HkCrash() {
    CLog::Instance()->w("Crash", "About to crash due to webservice trigger!", "");
    std::function<bool()> probe;
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        // Copied so that the probe is called without the mutex held, and a replacement set
        // meanwhile does not affect this wait.
        probe = sendQueueEmptyProbe;
    }
    // The webservice's answer and its acknowledgement leave first: the
    // answer is queued just after this was handed over.
    for (int i = 0; i < kCrashWaitSteps; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kCrashWaitStepMs));
        // The first four steps never end the wait, so it lasts at least five sleeps, about 50 ms.
        // Without a probe it ends there; with one that keeps returning false it runs all 100
        // steps.
        if (i >= 4 && (!probe || probe())) break;
    }
    // The fault handler records this thread, so the clean-up's stop does not
    // wait for it.
    std::raise(SIGSEGV);
}

CCharacteristicBase* CHomeKitApp::GetCharacteristic(const HAPCharacteristic* characteristic,
                                                    const HAPService* service,
                                                    const HAPAccessory* accessory) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    IAccessoryLookup* lookup = accessoryLookup.load();
    return lookup ? lookup->GetCharacteristic(characteristic, service, accessory) : nullptr;
}

CAccessoryBase* CHomeKitApp::GetAccessory(const HAPAccessory* accessory) {
    IAccessoryLookup* lookup = accessoryLookup.load();
    return lookup ? lookup->GetAccessory(accessory) : nullptr;
}

CAccessoryBase* CHomeKitApp::GetBridgeAccessory() {
    // Unlike the two lookups above, this one also gives null while the loop is not active, even if
    // a source is set.
    if (!IsLoopActive()) return nullptr;
    IBridgeAccessorySource* source = bridgeSource.load();
    return source ? source->GetQbBridgeAccessory() : nullptr;
}

}  // namespace zk::homekit
