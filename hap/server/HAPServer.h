#pragma once
// Internals of the IP accessory server. Everything here runs on the run loop
// thread, apart from the state, which any thread may read.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hap/api/HAPAccessoryServer.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "hap/platform/HAPRetryBackoff.h"
#include "hap/server/HAPAttributeDatabase.h"
#include "hap/server/HAPHTTPRequestParser.h"
#include "hap/server/HAPPairingStore.h"
#include "hap/server/HAPPeerAddress.h"
#include "hap/server/HAPSecureFrame.h"
#include "hap/server/HAPSessionEviction.h"

namespace hap {

struct Server;
typedef std::pair<uint64_t, uint64_t> CharacteristicId;  // (aid, iid)

// A session's states; the name table in HAPAccessoryServer.cpp follows it.
enum class SessionState { Plain, Verifying, Verified, Closing };
const char* SessionStateName(SessionState state);

}  // namespace hap

struct HAPSession {
    hap::Server* server = nullptr;
    int fd = -1;
    hap::PeerAddress peer;
    HAPPlatformRunLoopSourceRef source = 0;
    hap::SessionState state = hap::SessionState::Plain;
    int pairingId = -1;
    bool isAdmin = false;
    std::string pairingIdentifier;
    hap::SecureChannel channel;
    std::string inbound;   // encrypted bytes not yet decrypted
    std::string outbound;  // bytes to send
    size_t outboundSent = 0;
    hap::HTTPRequestParser parser;
    uint64_t lastActivityMs = 0;
    uint64_t acceptedMs = 0;
    // The last complete request (the accept before one): bytes trickled in
    // without completing one do not make a connection look alive.
    uint64_t lastRequestMs = 0;
    bool everVerified = false;      // its transitions are logged; others are only counted
    bool startedPairSetup = false;  // may stay unverified for pairSetupTimeoutMs
    bool deadlineArmed = false;
    HAPPlatformRunLoopSourceRef deadlineTimer = 0;  // closes it unless it verified in time
    bool lingering = false;                         // closing: our side is shut, waiting for the peer's close
    HAPPlatformRunLoopSourceRef lingerTimer = 0;
    std::set<hap::CharacteristicId> subscriptions;
    std::set<hap::CharacteristicId> pendingEvents;
    // Pair-verify between M1 and M3.
    uint8_t verifySecret[32] = {};
    uint8_t verifyPublic[32] = {};
    uint8_t controllerPublic[32] = {};
    uint8_t sharedSecret[32] = {};
    uint8_t verifyKey[32] = {};

    void SetState(hap::SessionState next);
    ~HAPSession();
};

namespace hap {

constexpr size_t kMaxOutboundBytes = 4 * 1024 * 1024;
// A session is not read from while more than this waits to be sent: a peer
// that pipelines requests without reading the answers cannot grow our memory.
// Verified sessions get more room, as an /accessories answer may be large.
constexpr size_t kMaxUnverifiedPendingBytes = 64 * 1024;
constexpr size_t kMaxVerifiedPendingBytes = kMaxOutboundBytes / 2;
constexpr uint32_t kDefaultUnverifiedTimeoutMs = 10000;
constexpr uint32_t kDefaultPairSetupTimeoutMs = 60000;
// Unverified connections are logged as one summary line at most this often.
constexpr uint64_t kConnectionSummaryIntervalMs = 60000;
constexpr uint32_t kMaxPairSetupAttempts = 100;
// From this many consecutive failures on, pair-setup waits between attempts:
// 2 s after the 5th, doubling with each failure up to 10 minutes.
constexpr uint32_t kPairSetupAttemptsWithoutWait = 5;
constexpr uint64_t kPairSetupFirstWaitMs = 2000;
constexpr uint64_t kPairSetupMaxWaitMs = 600000;
// At the session cap, a pair-verify answered this recently counts as heard
// from now (a controller between M2 and M3); stalled longer, it counts as
// silent since its last request.
constexpr uint64_t kHandshakeFreshMs = 3000;
// Accepts in one turn of the loop, at most, per session slot.
constexpr size_t kAcceptsPerTurnPerSession = 16;
// TCP keepalive on accepted connections: a peer that vanished is closed
// after about two minutes of silence.
constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 5;
// A pair-setup that made no step this long (its M1 answered, its M3
// answered) no longer blocks others: the next controller's M1 takes it over.
// Bytes alone, or the holder's repeated M1, do not keep it.
constexpr uint64_t kPairSetupStaleMs = 30000;
constexpr size_t kMaxBridgedAccessories = 149;

enum class PairSetupRefusal : uint8_t { None, Busy, Backoff, Limit, Unreadable, Unstorable };

struct PairSetup {
    HAPSession* owner = nullptr;
    int step = 0;         // the last message answered: 2 or 4
    uint64_t stepMs = 0;  // when the owner last made a step (the hold clock); set when one takes it up
    uint8_t salt[16] = {};
    uint8_t verifier[384] = {};
    uint8_t b[32] = {};
    uint8_t B[384] = {};
    uint8_t K[64] = {};
    void Clear();
};

struct Server {
    HAPAccessoryServer* api = nullptr;
    HAPAccessoryServerOptions options{};
    HAPPlatform platform{};
    HAPAccessoryServerCallbacks callbacks{};
    void* context = nullptr;
    std::atomic<uint8_t> state{kHAPAccessoryServerState_Idle};

    const HAPAccessory* bridge = nullptr;
    std::vector<const HAPAccessory*> accessories;  // the bridge first
    AttributeDatabase database;
    Identity identity;
    uint16_t configurationNumber = 1;

    int listenFd = -1;
    HAPPlatformRunLoopSourceRef listenSource = 0;
    // Kept open so that a connection can still be accepted and closed when
    // the process runs out of descriptors (else it stays in the backlog and
    // the listener is reported readable for ever).
    int spareFd = -1;
    bool listenPaused = false;
    HAPPlatformRunLoopSourceRef listenTimer = 0;
    size_t descriptorCap = 0;  // sessions the descriptor limit leaves room for (0: no limit known)
    // Running without a listener (its port taken): tried again after a wait.
    RetryBackoff listenBackoff;
    bool listenRetryArmed = false;
    HAPPlatformRunLoopSourceRef listenRetryTimer = 0;

    // Unverified connections closed and connections refused since the last summary line.
    uint64_t unverifiedClosed = 0;
    uint64_t refused = 0;
    uint64_t lastSummaryMs = 0;
    bool summaryArmed = false;
    HAPPlatformRunLoopSourceRef summaryTimer = 0;

    // The failed-attempts counter could not be stored: pair-setup answers
    // MaxTries until the next start.
    bool attemptsUnstorable = false;
    bool setupInfoMissingLogged = false;
    // Why the pair-setups of the current streak were refused: one line per
    // streak. A pair-setup whose code is checked ends the streak.
    PairSetupRefusal pairSetupRefusal = PairSetupRefusal::None;
    std::vector<HAPSession*> sessions;
    // The choice at the session cap, reused from one accept to the next.
    std::vector<EvictionCandidate> evictionCandidates;
    std::vector<HAPSession*> evictionSessions;  // the session of each candidate but the newcomer
    // Closed sessions are freed on a later turn of the loop, so that code
    // still running for one (its own callback) never touches freed memory.
    std::vector<HAPSession*> closedSessions;
    bool reapScheduled = false;
    PairSetup pairSetup;
    bool eventFlushScheduled = false;
    bool lastPaired = false;

    size_t MaxSessions() const;
    bool IsPaired();
    void UpdateDiscovery();
    void ScheduleStateCallback();
    void PairingsChanged();
};

// Session plumbing (HAPAccessoryServer.cpp).
// Writes bytes straight into a session's outbound buffer, sealed in frames of
// the largest size once the session is verified: an answer is never copied
// whole, nor held whole in plaintext.
class OutboundWriter {
public:
    // numBytes: all that will be written, so that the buffer grows once.
    OutboundWriter(HAPSession* session, size_t numBytes);
    ~OutboundWriter();
    OutboundWriter(const OutboundWriter&) = delete;
    OutboundWriter& operator=(const OutboundWriter&) = delete;
    void Append(const char* bytes, size_t numBytes) {
        // Most pieces of an answer are a few bytes that fit the open frame.
        if (encrypt_ && !failed_ && numBytes < sizeof frame_ - frameBytes_ && session_->fd >= 0) {
            std::memcpy(frame_ + frameBytes_, bytes, numBytes);
            frameBytes_ += numBytes;
            return;
        }
        AppendAndSeal(bytes, numBytes);
    }
    void Append(const std::string& text) { Append(text.data(), text.size()); }
    // Queues the rest for sending; false when the session was closed.
    bool Finish();

private:
    // Append's general case: plaintext, or frames filled and sealed.
    void AppendAndSeal(const char* bytes, size_t numBytes);

    HAPSession* session_;
    bool encrypt_;
    bool failed_ = false;
    size_t frameBytes_ = 0;
    char frame_[kSecureFrameMaxPlaintext];
};
// The status line and headers of an answer.
std::string ResponseHead(int status, const char* contentType, size_t bodyBytes);
void SendResponse(HAPSession* session, int status, const char* contentType, const std::string& body);
void SendRaw(HAPSession* session, const std::string& bytes);
// Closes the connection and invalidates the session; the object stays valid
// (fd -1) until the loop's next turn.
void CloseSession(HAPSession* session);
void ReapClosedSessions(Server* server);

// Pairing endpoints (HAPPairingHandlers.cpp).
// Tests: the wall clock (ms since 1970) that the pair-setup back-off reads;
// null restores the system's.
void SetPairSetupClockForTests(uint64_t (*wallClockMs)());
// Tests: the clock (ms, monotonic) that the hold of a pair-setup in progress
// reads; null restores the loop's.
void SetPairSetupHoldClockForTests(uint64_t (*monotonicMs)());
void HandlePairSetup(HAPSession* session, const HTTPRequest& request);
void HandlePairVerify(HAPSession* session, const HTTPRequest& request);
void HandlePairings(HAPSession* session, const HTTPRequest& request);

// Attribute database (HAPAttributeDatabase.cpp).
void HandleGetAccessories(HAPSession* session);
void HandleGetCharacteristics(HAPSession* session, const std::string& query);
void HandlePutCharacteristics(HAPSession* session, const std::string& body);
void FlushEvents(Server* server);
// The JSON form of one characteristic's value read through its callback; false on a failed read.
bool ReadValueJSON(HAPSession* session, const CharacteristicRef& ref, std::string* json);

}  // namespace hap
