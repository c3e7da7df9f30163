/*
 * Runs the accessory server on the run loop: OnAccept turns connections into sessions, OnSessionIO
 * reads and decrypts their bytes, ServeBytes cuts them into requests, HandleRequest routes them,
 * and answers pass through OutboundWriter into session->outbound, which FlushOutbound sends. The
 * Server owns its sessions; CloseSession takes one out of the list at once but leaves its deletion
 * to a queued callback, so code further up the stack tests session->fd after a call that may
 * close. Start sets the state to Running before listening, since retries and discovery depend on
 * it, and Stop closes the listener before the sessions.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/crypto/HAPCrypto.h"
#include "hap/platform/HAPAccessorySetupInternal.h"
#include "hap/platform/HAPLog.h"
#include "hap/platform/HAPPlatformServiceDiscoveryInternal.h"
#include "hap/platform/HAPPlatformTCPStreamManagerInternal.h"
#include "hap/server/HAPServer.h"
#include "utils/Utf8.h"
#include "utils/base64.h"

namespace hap {

namespace {
// Indexed by the SessionState value, so the order must be that of the enum; the assertion below
// checks only the count.
const char* const kSessionStateNames[] = {"Plain", "Verifying", "Verified", "Closing"};
static_assert(sizeof kSessionStateNames / sizeof kSessionStateNames[0] ==
                  static_cast<size_t>(SessionState::Closing) + 1,
              "a name for every session state");

// Servers alive now: callbacks queued on the loop check here first.
std::set<Server*>& LiveServers() {
    // The set is never deleted, so it can still be used while other static objects are destroyed
    // at exit.
    static std::set<Server*>* servers = new std::set<Server*>();
    return *servers;
}

Server* Impl(HAPAccessoryServer* server) { return server ? static_cast<Server*>(server->impl) : nullptr; }

const char* StatusText(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 207: return "Multi-Status";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 470: return "Connection Authorization Required";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// A DNS label holds 63 bytes; a cut (or the name itself) can leave spaces at
// its ends, which browsers show and people cannot see.
std::string DiscoveryInstanceName(const char* bridgeName) {
    // Trimming follows the cut, so a space that the cut leaves at the end goes too. " Lamp " has
    // its first letter at 1 and its last at 4, which gives 4 - 1 + 1 = 4 characters; a null, empty
    // or all-space name becomes "Bridge".
    std::string name = zk::utils::Utf8Truncate(bridgeName ? bridgeName : "", 63);
    size_t first = name.find_first_not_of(' ');
    if (first == std::string::npos) return "Bridge";
    return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

// outboundSent stays at or below outbound.size(), which keeps this unsigned difference from
// wrapping; FlushOutbound resets both together.
size_t Unsent(const HAPSession* session) { return session->outbound.size() - session->outboundSent; }

// Back-pressure: no more requests are read while too much waits to be sent.
bool OverPendingBound(const HAPSession* session) {
    return Unsent(session) >
           (session->state == SessionState::Verified ? kMaxVerifiedPendingBytes : kMaxUnverifiedPendingBytes);
}

// Derives what the loop watches from what the session holds. A closing session is read only once
// its answer is out, to drain the peer's input; any other is read until too much waits. Unsent
// bytes ask for a writable callback, which runs FlushOutbound.
void UpdateInterest(HAPSession* session) {
    bool wantWrite = Unsent(session) > 0;
    bool wantRead = session->state == SessionState::Closing ? !wantWrite : !OverPendingBound(session);
    HAPPlatformRunLoopUpdateFileDescriptor(session->source, wantRead, wantWrite);
}

uint32_t UnverifiedTimeoutMs(const Server* s) {
    return s->options.unverifiedTimeoutMs ? s->options.unverifiedTimeoutMs : kDefaultUnverifiedTimeoutMs;
}

uint32_t PairSetupTimeoutMs(const Server* s) {
    return s->options.pairSetupTimeoutMs ? s->options.pairSetupTimeoutMs : kDefaultPairSetupTimeoutMs;
}

// Writes and zeroes both counters. With nothing counted it returns before touching lastSummaryMs,
// so a quiet period does not push the next summary back.
void WriteConnectionSummary(Server* server) {
    if (!server->unverifiedClosed && !server->refused) return;
    HAPLogInfo(std::to_string(server->unverifiedClosed) + " unverified connections closed, " +
               std::to_string(server->refused) + " refused");
    server->unverifiedClosed = server->refused = 0;
    server->lastSummaryMs = HAPPlatformClockGetCurrent();
}

void OnSummaryDue(HAPPlatformRunLoopSourceRef, void* context) {
    auto* server = static_cast<Server*>(context);
    server->summaryArmed = false;
    WriteConnectionSummary(server);
}

// Unverified connections are counted, not logged one by one: anyone on the
// network can open them.
void ArmConnectionSummary(Server* server) {
    if (server->summaryArmed) return;
    uint64_t now = HAPPlatformClockGetCurrent();
    // The first summary is due at once, later ones no sooner than the interval after the last
    // written. A time already past becomes now: were the interval 500, with the last at 1000 and
    // now 2000, 1500 would turn into 2000.
    uint64_t due = server->lastSummaryMs ? server->lastSummaryMs + kConnectionSummaryIntervalMs : now;
    server->summaryArmed = HAPPlatformRunLoopRegisterTimer(due > now ? due : now, OnSummaryDue, server,
                                                           &server->summaryTimer) == kHAPError_None;
}

void CountRefused(Server* server) {
    server->refused++;
    ArmConnectionSummary(server);
}

// Closes a session that has not verified in time. One that started pair-setup gets a second timer
// up to that limit, also counted from the accept: accepted at 5000 with limits of 10000 and 60000,
// it is checked at 15000 and closed at 65000. If the second timer cannot be registered, the
// session is closed at once rather than left without a limit.
void OnDeadline(HAPPlatformRunLoopSourceRef, void* context) {
    auto* session = static_cast<HAPSession*>(context);
    // Cleared first: CloseSession would otherwise cancel a timer that has already fired.
    session->deadlineArmed = false;
    if (session->fd < 0 || session->state == SessionState::Verified) return;
    uint64_t pairSetupEnd = session->acceptedMs + PairSetupTimeoutMs(session->server);
    if (session->startedPairSetup && HAPPlatformClockGetCurrent() < pairSetupEnd) {
        session->deadlineArmed = HAPPlatformRunLoopRegisterTimer(pairSetupEnd, OnDeadline, session,
                                                                 &session->deadlineTimer) == kHAPError_None;
        if (session->deadlineArmed) return;
    }
    CloseSession(session);
}

constexpr uint64_t kLingerMs = 2000;
// An emptied buffer with at most this capacity is kept for the next answer.
constexpr size_t kKeptOutboundBytes = 16 * 1024;

void OnLingerEnd(HAPPlatformRunLoopSourceRef, void* context) {
    auto* session = static_cast<HAPSession*>(context);
    session->lingering = false;  // the timer is gone
    CloseSession(session);
}

// Closing with the answer sent: shut our side and let the peer read it before
// the socket goes (closing with unread input would reset the connection).
void Linger(HAPSession* session) {
    // FlushOutbound comes here again while the session drains; the shutdown and the timer are set
    // up once.
    if (session->lingering) return;
    shutdown(session->fd, SHUT_WR);
    // The timer bounds the wait for a peer that never closes. Without it there would be no end, so
    // a failed registration closes now.
    if (HAPPlatformRunLoopRegisterTimer(HAPPlatformClockGetCurrent() + kLingerMs, OnLingerEnd, session,
                                        &session->lingerTimer) != kHAPError_None) {
        CloseSession(session);
        return;
    }
    // By this flag CloseSession knows to cancel the timer when the peer closes first.
    session->lingering = true;
    UpdateInterest(session);
}

// Sends until all is out or the socket is full. Partial sends only advance outboundSent, so no
// bytes are moved; the buffer is cleared when the last one has gone. It may close the session, so
// a caller that goes on must test fd.
void FlushOutbound(HAPSession* session) {
    while (session->outbound.size() > session->outboundSent) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE result instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = send(session->fd, session->outbound.data() + session->outboundSent,
                         session->outbound.size() - session->outboundSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The rest waits for the writable callback that UpdateInterest asks for below.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            CloseSession(session);
            return;
        }
        session->outboundSent += static_cast<size_t>(n);
    }
    if (session->outboundSent == session->outbound.size()) {
        session->outbound.clear();
        // The buffer of a large answer goes back once it is sent.
        if (session->outbound.capacity() > kKeptOutboundBytes) std::string().swap(session->outbound);
        session->outboundSent = 0;
        if (session->state == SessionState::Closing) {
            Linger(session);
            return;
        }
    }
    UpdateInterest(session);
}

// Splits at the first '?': "/characteristics?id=1.4" gives the path "/characteristics" and the
// query "id=1.4". Without one the query is empty and, as find returns npos, substr(0, q) is the
// whole target.
std::string PathOf(const std::string& target, std::string* query) {
    size_t q = target.find('?');
    if (query) *query = q == std::string::npos ? "" : target.substr(q + 1);
    return target.substr(0, q);
}

// Identify is open to unverified sessions, so it is refused once the server is paired; a bridge
// without a callback gets the same 400. The callback runs before the 204 is queued.
void HandleIdentify(HAPSession* session) {
    Server* s = session->server;
    if (s->IsPaired() || !s->bridge || !s->bridge->callbacks.identify) {
        SendResponse(session, 400, "application/hap+json", "{\"status\":-70401}");
        return;
    }
    HAPAccessoryIdentifyRequest request{kHAPTransportType_IP, session, s->bridge};
    s->bridge->callbacks.identify(s->api, &request, s->context);
    SendResponse(session, 204, nullptr, "");
}

// Returns false when the session was closed.
bool HandleRequest(HAPSession* session, const HTTPRequest& request) {
    if (request.upgrade) {  // no other protocol is spoken here
        SendResponse(session, 400, "application/hap+json", "{\"status\":-70410}");
        session->SetState(SessionState::Closing);
        // SendResponse may have closed the session itself, in which case fd is -1.
        return session->fd >= 0;
    }
    std::string query;
    std::string path = PathOf(request.target, &query);
    const std::string& m = request.method;
    // The order carries the access rule: pair-setup, pair-verify and identify are matched before
    // the state check, and everything after it needs a verified session. A path placed above the
    // check would be open to unverified peers.
    if (path == "/pair-setup" && m == "POST") {
        HandlePairSetup(session, request);
    } else if (path == "/pair-verify" && m == "POST") {
        HandlePairVerify(session, request);
    } else if (path == "/identify" && m == "POST") {
        HandleIdentify(session);
    } else if (session->state != SessionState::Verified) {
        // Any other request from an unverified session gets 470 whatever its path, so the answer
        // does not tell whether the path exists.
        SendResponse(session, 470, "application/hap+json", "{\"status\":-70401}");
    } else if (path == "/accessories" && m == "GET") {
        HandleGetAccessories(session);
    } else if (path == "/characteristics" && m == "GET") {
        HandleGetCharacteristics(session, query);
    } else if (path == "/characteristics" && m == "PUT") {
        HandlePutCharacteristics(session, request.body);
    } else if (path == "/pairings" && m == "POST") {
        HandlePairings(session, request);
    } else {
        SendResponse(session, 404, "application/hap+json", "{\"status\":-70409}");
    }
    // A handler may have closed the session while answering, since OutboundWriter::Finish does so
    // on failure.
    if (session->fd < 0) return false;
    if (!request.keepAlive) session->SetState(SessionState::Closing);  // answered, then closed
    return true;
}

// Serves the requests in received plaintext one at a time. Returns false when
// the session was closed.
bool ServeBytes(HAPSession* session, const std::string& plain) {
    size_t pos = 0;
    while (pos < plain.size() && session->state != SessionState::Closing) {
        // Taken before the request is handled, because handling pair-verify can change the state.
        bool encrypted = session->state == SessionState::Verified;
        HTTPRequest request;
        size_t used = 0;
        bool complete = false;
        // FeedOne handles one request at most and reports the bytes it took, so what follows is
        // parsed only after this request was served and the state it leaves is known.
        HTTPRequestParser::Result r =
            session->parser.FeedOne(plain.data() + pos, plain.size() - pos, &used, &request, &complete);
        pos += used;
        if (r == HTTPRequestParser::Result::TooLarge) {
            SendResponse(session, 413, "application/hap+json", "{\"status\":-70407}");
            session->SetState(SessionState::Closing);
        } else if (r == HTTPRequestParser::Result::Invalid) {
            SendResponse(session, 400, "application/hap+json", "{\"status\":-70410}");
            session->SetState(SessionState::Closing);
        }
        // An unfinished request stays with the session's parser until the next read brings more; a
        // bad one leaves by the same break, with the session set to close.
        if (r != HTTPRequestParser::Result::Ok || !complete) break;
        // Set by whole requests only: unlike lastActivityMs it is not refreshed by stray bytes,
        // and Victim uses it for unverified sessions.
        session->lastRequestMs = HAPPlatformClockGetCurrent();
        bool served = HandleRequest(session, request);
        // Bodies can carry pairing data. The wipe comes before the return, so it also runs when
        // the session was closed.
        HAPWipe(request.body.data(), request.body.size());
        if (!served) return false;
        if (!encrypted && session->state == SessionState::Verified) {
            // Encrypted from this request on: whatever was received after it
            // came in the clear and is never served.
            if (pos < plain.size()) {
                HAPLogError("Session: bytes received with the end of pair-verify, closing");
                CloseSession(session);
                return false;
            }
            // The decrypted stream starts with a fresh parser, free of state from the plain one.
            session->parser.Reset();
        }
    }
    return true;
}

// Sends first, then reads until the socket is empty, the session closes or too much waits to be
// sent. Each block is decrypted if the session is verified and served at once; the last flush
// sends the answers without waiting for a writable callback.
void OnSessionIO(HAPPlatformRunLoopSourceRef, int, bool readable, bool writable, void* context) {
    auto* session = static_cast<HAPSession*>(context);
    if (writable) {
        FlushOutbound(session);
        if (session->fd < 0) return;
    }
    if (!readable) return;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(session->fd, buf, sizeof buf, 0);
        // The peer has closed its side; what is still unsent is dropped with the session.
        if (n == 0) {
            CloseSession(session);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            CloseSession(session);
            return;
        }
        session->lastActivityMs = HAPPlatformClockGetCurrent();
        if (session->state == SessionState::Closing) continue;  // drained, not served
        std::string plain;
        // The state is looked at for each block, since serving the block before may have verified
        // the session.
        if (session->state == SessionState::Verified) {
            // A frame may be split across reads, so the bytes collect in inbound and decryption
            // takes them from there.
            session->inbound.append(buf, static_cast<size_t>(n));
            if (SecureFrameDecrypt(&session->channel, &session->inbound, &plain) != SecureFrameResult::Ok) {
                HAPLogError("Session: an invalid encrypted frame, closing");
                CloseSession(session);
                return;
            }
        } else {
            plain.assign(buf, static_cast<size_t>(n));
        }
        bool open = ServeBytes(session, plain);
        HAPWipe(plain.data(), plain.size());
        if (!open) return;
        // Reading stops here under back-pressure; the flush below may ease it, and UpdateInterest
        // then decides whether to read on.
        if (session->state == SessionState::Closing || OverPendingBound(session)) break;
    }
    FlushOutbound(session);
}

// Out of descriptors: the pending connection is taken with the spare
// descriptor and closed at once; failing that, the listener rests a while.
void OnListenerRested(HAPPlatformRunLoopSourceRef, void* context) {
    auto* server = static_cast<Server*>(context);
    server->listenPaused = false;
    HAPPlatformRunLoopUpdateFileDescriptor(server->listenSource, true, false);
}

constexpr uint64_t kListenerRestMs = 500;

// Leaving the connection in the backlog would keep the listener readable and the loop spinning.
// Giving up the spare frees one descriptor for accept4, and the client is closed before the spare
// is reopened, so that descriptor is free again. False means there was no spare or nothing was
// accepted, and the caller rests the listener.
bool AcceptAndCloseWithSpare(Server* server, int fd) {
    if (server->spareFd < 0) return false;
    close(server->spareFd);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) close(client);
    // If this open fails, spareFd is -1 and the next shortage goes straight to RestListener.
    server->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (client < 0) return false;
    CountRefused(server);
    return true;
}

// Stops watching the listener for kListenerRestMs, so that sessions can end and give descriptors
// back; connections wait in the backlog meanwhile.
void RestListener(Server* server) {
    if (server->listenPaused) return;
    HAPPlatformRunLoopUpdateFileDescriptor(server->listenSource, false, false);
    server->listenPaused =
        HAPPlatformRunLoopRegisterTimer(HAPPlatformClockGetCurrent() + kListenerRestMs, OnListenerRested,
                                        server, &server->listenTimer) == kHAPError_None;
    // Without a timer nothing would turn the listener on again, so it is watched again at once.
    if (!server->listenPaused) HAPPlatformRunLoopUpdateFileDescriptor(server->listenSource, true, false);
}

// A pair-verify between M1 and M3, or the pair-setup in progress.
bool InHandshake(const Server* server, const HAPSession* session) {
    return session->state == SessionState::Verifying || session == server->pairSetup.owner;
}

// Bytes the peer sent that the loop has not read yet: a request on its way in
// (during a burst of accepts, a controller's M1 waits here).
bool HasUnreadBytes(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// The session to close to make room for a new connection from `peer` on
// `fd`, by the rules of ChooseEvictionVictim; null: the new connection is
// refused.
HAPSession* Victim(Server* server, int fd, const PeerAddress& peer) {
    const uint64_t now = HAPPlatformClockGetCurrent();
    // Kept in the server so that their storage can serve the next accept too. Both are filled in
    // step: candidate i describes session i, and the newcomer goes last without a session.
    std::vector<EvictionCandidate>& all = server->evictionCandidates;
    std::vector<HAPSession*>& sessions = server->evictionSessions;
    all.clear();
    sessions.clear();
    for (HAPSession* session : server->sessions) {
        EvictionCandidate c;
        c.peer = session->peer;
        c.verified = session->state == SessionState::Verified;
        c.lingering = session->lingering;
        c.handshake = InHandshake(server, session);
        // For a verified session any byte counts as life; for another only the accept and whole
        // requests do, so trickling bytes does not make it look alive.
        c.heardMs = c.verified ? session->lastActivityMs : session->lastRequestMs;
        if (session == server->pairSetup.owner) {
            // While it holds pair-setup (its owner may be typing the code).
            c.freshUntilMs = server->pairSetup.stepMs + kPairSetupStaleMs;
        } else if (c.handshake) {
            // Counted from the last whole request, so a handshake that stalls stops being fresh by
            // itself.
            c.freshUntilMs = session->lastRequestMs + kHandshakeFreshMs;
        }
        c.fd = session->fd;
        all.push_back(c);
        sessions.push_back(session);
    }
    EvictionCandidate newcomer;
    newcomer.peer = peer;
    newcomer.newcomer = true;
    newcomer.heardMs = now;
    newcomer.fd = fd;
    all.push_back(newcomer);
    // With 64 sessions, they hold the indexes 0 to 63 and the newcomer 64, so a result of 64 fails
    // the test below and gives null: the newcomer itself is refused.
    size_t victim = ChooseEvictionVictim(all, now, HasUnreadBytes);
    return victim < sessions.size() ? sessions[victim] : nullptr;
}

// Dead peers (a phone that left the network, an address that changed) are
// found by keepalive probes instead of holding their slot until the idle
// clean-up. Best effort: a socket that refuses the options still serves.
void EnableKeepalive(int fd) {
    // A silent peer is given up after about idle + interval * probes seconds.
    int on = 1, idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds, probes = kKeepaliveProbes;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void OnAccept(HAPPlatformRunLoopSourceRef, int fd, bool, bool, void* context) {
    auto* server = static_cast<Server*>(context);
    // The backlog is drained in large batches (a flood arrives while the loop
    // serves), yet a peer that reconnects as fast as its connections are
    // pushed out cannot keep the loop from serving the sessions and freeing
    // the closed ones.
    const size_t maxAccepts = kAcceptsPerTurnPerSession * server->MaxSessions();
    // Connections beyond this count stay in the backlog for a later turn.
    for (size_t accepts = 0; accepts < maxAccepts; accepts++) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int client =
            accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            // Interrupted, or the peer gave up while queued: the next connection may still be
            // good.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Only a shortage of descriptors is met with the spare; any other error, or a spare
            // that does not help, rests the listener.
            if ((errno == EMFILE || errno == ENFILE) && AcceptAndCloseWithSpare(server, fd)) continue;
            RestListener(server);
            return;
        }
        const PeerAddress peerAddress = PeerAddressOf(peer, peerLength);
        // At the limit either a session makes room or the newcomer is refused. CloseSession takes
        // the victim out of the list at once, so the count stays within MaxSessions although the
        // object is deleted later.
        if (server->sessions.size() >= server->MaxSessions()) {
            HAPSession* victim = Victim(server, client, peerAddress);
            if (!victim) {
                close(client);
                CountRefused(server);
                continue;
            }
            if (victim->state == SessionState::Verified) {
                HAPLogInfo("Session limit reached: closing the verified session silent longest");
            }
            CloseSession(victim);
        }
        EnableKeepalive(client);
        auto* session = new HAPSession();
        session->server = server;
        session->fd = client;
        session->peer = peerAddress;
        // All three start at the accept, so a session that never sends anything still has an age
        // for the deadline, eviction and the idle clean-up.
        session->lastActivityMs = session->acceptedMs = session->lastRequestMs = HAPPlatformClockGetCurrent();
        if (HAPPlatformRunLoopRegisterFileDescriptor(client, true, false, OnSessionIO, session,
                                                     &session->source) != kHAPError_None) {
            close(client);
            session->fd = -1;
            // In no list yet and without a timer, the session can be deleted directly instead of
            // through CloseSession.
            delete session;
            continue;
        }
        session->deadlineArmed =
            HAPPlatformRunLoopRegisterTimer(session->acceptedMs + UnverifiedTimeoutMs(server), OnDeadline,
                                            session, &session->deadlineTimer) == kHAPError_None;
        // Listed before the callback runs, so the application is told of a session the server
        // already knows.
        server->sessions.push_back(session);
        if (server->callbacks.handleSessionAccept) {
            server->callbacks.handleSessionAccept(server->api, session, server->context);
        }
    }
}

// The context holds the Server pointer itself. The server may have been released while the
// callback was queued, so the pointer is looked up in LiveServers before it is followed; Reap and
// DeliverEvents do the same.
void DeliverState(void* context, size_t) {
    Server* server = *static_cast<Server**>(context);
    if (!LiveServers().count(server)) return;
    if (server->callbacks.handleUpdatedState)
        server->callbacks.handleUpdatedState(server->api, server->context);
}

void Reap(void* context, size_t) {
    Server* server = *static_cast<Server**>(context);
    if (LiveServers().count(server)) ReapClosedSessions(server);
}

void DeliverEvents(void* context, size_t) {
    Server* server = *static_cast<Server**>(context);
    if (!LiveServers().count(server)) return;
    // Cleared before the flush, so an event raised while flushing can schedule another, and also
    // when the server no longer runs, as a flag left set would block later events.
    server->eventFlushScheduled = false;
    if (server->state.load() == kHAPAccessoryServerState_Running) FlushEvents(server);
}

// Returns the stored number, or 1 with *found false when it is missing, unreadable or not two
// bytes long. The low byte comes first: bytes 2 and 1 give 2 + 1 * 256 = 258.
uint16_t ReadConfigurationNumber(HAPPlatformKeyValueStore* store, bool* found) {
    uint8_t bytes[3];
    size_t n = 0;
    *found = false;
    if (HAPPlatformKeyValueStoreGet(store, kHAPKeyValueStoreDomain_Configuration,
                                    kHAPKeyValueStoreKey_Configuration_ConfigurationNumber, bytes,
                                    sizeof bytes, &n, found) != kHAPError_None ||
        !*found || n != 2) {
        *found = false;
        return 1;
    }
    uint16_t cn = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    // A stored 0 is read as 1 but still counts as found.
    return cn ? cn : 1;
}

// CloseSession removes the session from the list, which is what ends this loop.
void CloseAllSessions(Server* server) {
    while (!server->sessions.empty()) CloseSession(server->sessions.back());
}

// Half the descriptor limit: room for the sessions and everything else the
// process keeps open.
size_t DescriptorCap() {
    rlimit limit{};
    // 0 means no cap, as MaxSessions reads it.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    // A limit of 1024 gives 512; one of 3 or less gives 1 and not 0, which would lift the cap.
    return limit.rlim_cur / 2 > 1 ? static_cast<size_t>(limit.rlim_cur / 2) : 1;
}

// The port the last listener had, kept with the server's data so that a
// new process listens where phones found the bridge before; 0 when none.
uint16_t LoadStoredPort(HAPPlatformKeyValueStore* store) {
    uint8_t bytes[3];
    size_t n = 0;
    bool found = false;
    // Same two-byte form as the configuration number: port 51826 is stored as 114 and 202, and 114
    // + 202 * 256 gives it back.
    if (!store ||
        HAPPlatformKeyValueStoreGet(store, kHAPKeyValueStoreDomain_Configuration,
                                    kHAPKeyValueStoreKey_Configuration_ListenerPort, bytes, sizeof bytes, &n,
                                    &found) != kHAPError_None ||
        !found || n != 2) {
        return 0;
    }
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// Written only when it changed: most starts find the port stored already.
void StorePort(HAPPlatformKeyValueStore* store, uint16_t port) {
    if (!store || LoadStoredPort(store) == port) return;
    uint8_t bytes[2] = {static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
    // A failed write is not fatal, as the listener is already open; only a later process may end
    // up on another port.
    if (HAPPlatformKeyValueStoreSet(store, kHAPKeyValueStoreDomain_Configuration,
                                    kHAPKeyValueStoreKey_Configuration_ListenerPort, bytes,
                                    sizeof bytes) != kHAPError_None) {
        HAPLogError("The accessory server's port could not be stored");
    }
}

void OnListenRetryDue(HAPPlatformRunLoopSourceRef, void* context);

// Opens the listener and watches it. False when it cannot: a retry is armed
// (the first failure of a streak is logged) and the server runs unreachable.
bool StartListening(Server* s) {
    std::string failure;
    HAPPlatformTCPStreamManager* tcp = s->platform.ip.tcpStreamManager;
    // The first listener of this process takes the port of the last one,
    // while it is free.
    if (!tcp->previousPort) tcp->previousPort = LoadStoredPort(s->platform.keyValueStore);
    s->listenFd = HAPPlatformTCPStreamManagerOpenListener(tcp, &failure);
    // A listener that nothing watches would collect connections in its backlog without an answer,
    // so it is closed and treated as a failure to listen.
    if (s->listenFd >= 0 && HAPPlatformRunLoopRegisterFileDescriptor(s->listenFd, true, false, OnAccept, s,
                                                                     &s->listenSource) != kHAPError_None) {
        failure = "no run loop";
        HAPPlatformTCPStreamManagerCloseListener(s->platform.ip.tcpStreamManager, s->listenFd);
        s->listenFd = -1;
    }
    if (s->listenFd < 0) {
        bool streakStarts = false;
        // streakStarts is true once per run of failures, so a port that stays taken gives one log
        // line while the retries go on.
        uint64_t waitMs = s->listenBackoff.Failed(&streakStarts);
        s->listenRetryArmed =
            HAPPlatformRunLoopRegisterTimer(HAPPlatformClockGetCurrent() + waitMs, OnListenRetryDue, s,
                                            &s->listenRetryTimer) == kHAPError_None;
        if (streakStarts) {
            uint16_t port = s->platform.ip.tcpStreamManager->port;
            HAPLogError("Accessory server cannot listen" +
                        (port ? " on port " + std::to_string(port) : std::string()) + " (" + failure + "), " +
                        (s->listenRetryArmed ? "retrying until it can" : "not retried"));
        }
        return false;
    }
    s->listenBackoff.Succeeded();
    StorePort(s->platform.keyValueStore, tcp->boundPort);
    // Held for AcceptAndCloseWithSpare, which gives it up when descriptors run out.
    s->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Cleared first, so that MaxSessions gives the limit without the cap of an earlier start. With
    // 64 configured and a descriptor limit of 100, the cap of 50 is below 64 and is logged.
    s->descriptorCap = 0;
    size_t configured = s->MaxSessions();
    s->descriptorCap = DescriptorCap();
    if (s->MaxSessions() < configured) {
        HAPLogError("HAPAccessoryServerStartBridge: the descriptor limit allows " +
                    std::to_string(s->MaxSessions()) + " sessions");
    }
    return true;
}

void OnListenRetryDue(HAPPlatformRunLoopSourceRef, void* context) {
    auto* s = static_cast<Server*>(context);
    s->listenRetryArmed = false;
    // Guards against a second listener: the retry counts only while the server runs and has none.
    if (s->state.load() != kHAPAccessoryServerState_Running || s->listenFd >= 0) return;
    if (!StartListening(s)) return;
    // Makes up for what the start left out when it could not listen: the announcement, now with a
    // bound port, and the news of it to the application.
    s->UpdateDiscovery();
    s->ScheduleStateCallback();
}

// Undoes StartListening from whatever point it reached: the timers have flags and the descriptors
// are -1 when not open, so a server that never got to listen can be stopped too.
void StopListening(Server* server) {
    if (server->listenRetryArmed) HAPPlatformRunLoopCancelTimer(server->listenRetryTimer);
    server->listenRetryArmed = false;
    // Ends the streak, so that the first failure after a new start is logged and waits the
    // shortest time.
    server->listenBackoff.Succeeded();
    if (server->listenFd >= 0) {
        // The loop must let go of the descriptor before it is closed, since the next open can
        // reuse its number.
        HAPPlatformRunLoopUnregisterFileDescriptor(server->listenSource);
        HAPPlatformTCPStreamManagerCloseListener(server->platform.ip.tcpStreamManager, server->listenFd);
        server->listenFd = -1;
    }
    // OnListenerRested would otherwise update a source that is gone.
    if (server->listenPaused) HAPPlatformRunLoopCancelTimer(server->listenTimer);
    server->listenPaused = false;
    if (server->spareFd >= 0) close(server->spareFd);
    server->spareFd = -1;
    HAPPlatformServiceDiscoveryStop(server->platform.ip.serviceDiscovery);
}

// Writable characteristics without a write handler are logged at start;
// writes to them are refused.
void CheckWriteHandlers(const Server* server) {
    for (size_t i = 0; i < server->database.NumCharacteristics(); i++) {
        const CharacteristicRef& ref = server->database.At(i);
        if (ref.characteristic->properties.writable &&
            !HAPCharacteristicHasWriteHandler(ref.characteristic)) {
            HAPLogError("Characteristic " + std::to_string(ref.accessory->aid) + "." +
                        std::to_string(ref.characteristic->iid) +
                        " is writable but has no write handler: writes are refused");
        }
    }
}
}  // namespace

const char* SessionStateName(SessionState state) { return kSessionStateNames[static_cast<int>(state)]; }

PeerAddress PeerAddressOf(const sockaddr_storage& address, socklen_t length) {
    PeerAddress peer;
    // The length is checked before the cast, so a short address is not read past its end; such an
    // address, or one of another family, leaves PeerAddress with its initial values.
    if (address.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        peer.family = AF_INET;
        std::memcpy(peer.bytes, &in.sin_addr, 4);
    } else if (address.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        // An IPv4 peer on a dual-stack socket is the same peer as on an IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            peer.family = AF_INET;
            // The IPv4 address is the last four of the sixteen bytes.
            std::memcpy(peer.bytes, in6.sin6_addr.s6_addr + 12, 4);
        } else {
            peer.family = AF_INET6;
            std::memcpy(peer.bytes, in6.sin6_addr.s6_addr, 16);
        }
    }
    return peer;
}

// Drops a pair-setup in progress, as when its session closes or the server stops. Without an
// owner, InHandshake no longer counts any session for it, and the buffers are wiped rather than
// left in memory.
void PairSetup::Clear() {
    owner = nullptr;
    step = 0;
    HAPWipe(b, sizeof b);
    HAPWipe(K, sizeof K);
    HAPWipe(verifier, sizeof verifier);
}

// The smallest of the limits that are set; 0 or a missing pointer means not set. Storage for 32
// sessions, 64 streams and a descriptor cap of 20 give 20. Without storage the start is 64, so 128
// streams alone still give 64.
size_t Server::MaxSessions() const {
    size_t max = 64;
    if (options.ip.accessoryServerStorage && options.ip.accessoryServerStorage->numSessions) {
        max = options.ip.accessoryServerStorage->numSessions;
    }
    if (platform.ip.tcpStreamManager && platform.ip.tcpStreamManager->maxConcurrentTCPStreams) {
        max = std::min(max, platform.ip.tcpStreamManager->maxConcurrentTCPStreams);
    }
    if (descriptorCap) max = std::min(max, descriptorCap);
    return max;
}

// Asks the store at each call; lastPaired serves only to notice a change.
bool Server::IsPaired() { return platform.keyValueStore && HasPairings(platform.keyValueStore); }

void Server::UpdateDiscovery() {
    // Does nothing until the server runs, listens and has a bridge, so callers need not check;
    // without a listener there would be no port to announce.
    if (state.load() != kHAPAccessoryServerState_Running || listenFd < 0 || !bridge) return;
    std::string setupHash;
    HAPSetupID setupId;
    if (platform.accessorySetup && HAPPlatformAccessorySetupLoadSetupID(platform.accessorySetup, &setupId)) {
        uint8_t digest[64];
        // "sh" is made from the first four bytes of the SHA-512 of the setup ID followed by the
        // device ID, in base64. Without a setup ID the entry is left out.
        std::string input = std::string(setupId.stringValue) + identity.deviceIdText;
        HAPSHA512(input.data(), input.size(), digest);
        setupHash = base64_encode(digest, 4);
    }
    // "sf" is "1" while unpaired, and a new "c#" tells controllers to read the accessories again,
    // so the record is built afresh at each call.
    HAPServiceDiscoveryTXT txt = {{"c#", std::to_string(configurationNumber)},
                                  {"ff", "0"},
                                  {"id", identity.deviceIdText},
                                  {"md", bridge->model ? bridge->model : ""},
                                  {"pv", "1.1"},
                                  {"s#", "1"},
                                  {"sf", IsPaired() ? "0" : "1"},
                                  {"ci", std::to_string(static_cast<int>(bridge->category))}};
    if (!setupHash.empty()) txt.push_back({"sh", setupHash});
    HAPPlatformServiceDiscoveryRegister(platform.ip.serviceDiscovery, DiscoveryInstanceName(bridge->name),
                                        platform.ip.tcpStreamManager->boundPort, txt);
}

// Queued on the loop, so the application's callback does not run in the middle of a start, a stop
// or a request. It is passed no state: two quick changes can both be seen as the last one.
void Server::ScheduleStateCallback() {
    Server* self = this;
    if (HAPPlatformRunLoopScheduleCallback(DeliverState, &self, sizeof self) != kHAPError_None) {
        HAPLogError("Failed to schedule the server state callback");
    }
}

// Acts only when the server goes from unpaired to paired or back: adding a second pairing leaves
// paired true and returns here.
void Server::PairingsChanged() {
    bool paired = IsPaired();
    if (paired == lastPaired) return;
    lastPaired = paired;
    UpdateDiscovery();
    ScheduleStateCallback();
}

// Encryption is decided here for the whole message, so a writer made before the session is
// verified stays plain to its end.
OutboundWriter::OutboundWriter(HAPSession* session, size_t numBytes)
    : session_(session), encrypt_(session->state == SessionState::Verified) {
    if (session_->fd < 0) return;
    // Rounds up: one byte more than a full frame counts as two frames and reserves 2 * 18 = 36
    // extra bytes. It is only a reservation, and the string still grows if more is appended.
    size_t frames = (numBytes + kSecureFrameMaxPlaintext - 1) / kSecureFrameMaxPlaintext;
    session_->outbound.reserve(session_->outbound.size() + numBytes + (encrypt_ ? frames * 18 : 0));
}

OutboundWriter::~OutboundWriter() {
    // frame_ has held plaintext, so it is wiped.
    if (encrypt_) HAPWipe(frame_, sizeof frame_);
}

// A plain session gets the bytes as they are. Otherwise they collect in frame_, and each full
// frame is sealed into outbound; what does not fill one stays for the next call or for Finish.
// With room for 100 bytes left, an append of 150 seals one frame and keeps 50.
void OutboundWriter::AppendAndSeal(const char* bytes, size_t numBytes) {
    if (session_->fd < 0 || failed_) return;
    if (!encrypt_) {
        session_->outbound.append(bytes, numBytes);
        return;
    }
    while (numBytes > 0) {
        size_t n = std::min(numBytes, sizeof frame_ - frameBytes_);
        std::memcpy(frame_ + frameBytes_, bytes, n);
        frameBytes_ += n;
        bytes += n;
        numBytes -= n;
        if (frameBytes_ == sizeof frame_) {
            failed_ = !SecureFrameEncrypt(&session_->channel, frame_, frameBytes_, &session_->outbound);
            frameBytes_ = 0;
            if (failed_) return;
        }
    }
}

// Must end each message, because it seals the last short frame. It does not send: UpdateInterest
// asks for the writable callback, and OnSessionIO flushes after serving. False means the session
// is closed.
bool OutboundWriter::Finish() {
    if (session_->fd < 0) return false;
    if (!failed_ && frameBytes_ > 0) {
        failed_ = !SecureFrameEncrypt(&session_->channel, frame_, frameBytes_, &session_->outbound);
        frameBytes_ = 0;
    }
    // Frames sealed earlier may already be in outbound, so the peer would get a message cut short;
    // the session cannot go on.
    if (failed_) {
        CloseSession(session_);
        return false;
    }
    // Bounds the memory that a peer which stops reading can tie up. Checked with the message
    // already added, so one message over the bound closes the session too.
    if (session_->outbound.size() - session_->outboundSent > kMaxOutboundBytes) {
        HAPLogError("Session: the peer does not read, closing");
        CloseSession(session_);
        return false;
    }
    UpdateInterest(session_);
    return true;
}

void SendRaw(HAPSession* session, const std::string& bytes) {
    OutboundWriter out(session, bytes.size());
    out.Append(bytes);
    out.Finish();
}

std::string ResponseHead(int status, const char* contentType, size_t bodyBytes) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
    if (contentType) head += std::string("Content-Type: ") + contentType + "\r\n";
    // HTTP allows no Content-Length on a 204; with the other answers it shows the peer where the
    // body ends on a connection that stays open.
    if (status != 204) head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n";
    head += "\r\n";
    return head;
}

void SendResponse(HAPSession* session, int status, const char* contentType, const std::string& body) {
    std::string head = ResponseHead(status, contentType, body.size());
    // One writer for both, so head and body share frames instead of each ending in a short one.
    OutboundWriter out(session, head.size() + body.size());
    out.Append(head);
    out.Append(body);
    out.Finish();
}

// Calling it again does nothing, as a closed session is no longer in the list. Afterwards fd is -1
// and the object exists until Reap runs from the loop, so callers can still look at fd but must
// not keep the pointer.
void CloseSession(HAPSession* session) {
    Server* server = session->server;
    auto it = std::find(server->sessions.begin(), server->sessions.end(), session);
    if (it == server->sessions.end()) return;
    server->sessions.erase(it);
    HAPPlatformRunLoopUnregisterFileDescriptor(session->source);
    // Both timers carry the session as their context and would otherwise fire on a deleted object.
    if (session->lingering) HAPPlatformRunLoopCancelTimer(session->lingerTimer);
    if (session->deadlineArmed) HAPPlatformRunLoopCancelTimer(session->deadlineTimer);
    session->deadlineArmed = false;
    close(session->fd);
    session->fd = -1;
    // Otherwise owner would go on pointing at a session that is soon deleted.
    if (server->pairSetup.owner == session) server->pairSetup.Clear();
    session->SetState(SessionState::Closing);
    session->pendingEvents.clear();
    if (!session->everVerified) {
        server->unverifiedClosed++;
        ArmConnectionSummary(server);
    }
    server->closedSessions.push_back(session);
    if (!server->reapScheduled) {
        Server* self = server;
        // One queued Reap serves all the sessions closed before it runs. If scheduling fails the
        // flag stays false, and the next close tries again.
        server->reapScheduled =
            HAPPlatformRunLoopScheduleCallback(Reap, &self, sizeof self) == kHAPError_None;
    }
    // Comes last, so the application sees a session already out of the list; the object still
    // exists, as it is deleted only by ReapClosedSessions.
    if (server->callbacks.handleSessionInvalidate) {
        server->callbacks.handleSessionInvalidate(server->api, session, server->context);
    }
}

// Must not run while a handler of one of these sessions is on the stack, since the handler still
// reads session->fd; hence the queued callback.
void ReapClosedSessions(Server* server) {
    for (HAPSession* session : server->closedSessions) delete session;
    server->closedSessions.clear();
    server->reapScheduled = false;
}

}  // namespace hap

// Verified ends the unverified deadline. everVerified is set before the log test, so the step to
// Verified is the first one logged, and it stays set, so the end of such a session is logged and
// not counted.
void HAPSession::SetState(hap::SessionState next) {
    if (next == state) return;
    if (next == hap::SessionState::Verified) {
        everVerified = true;
        if (deadlineArmed) HAPPlatformRunLoopCancelTimer(deadlineTimer);
        deadlineArmed = false;
    }
    // Sessions that never verified are only counted (see the summary line).
    if (everVerified) {
        HAPLogInfo(std::string("Session ") + hap::SessionStateName(state) + " -> " +
                   hap::SessionStateName(next));
    }
    state = next;
}

// Only wipes secrets: the descriptor and the timers are CloseSession's work and must be gone by
// now.
HAPSession::~HAPSession() {
    // The channel wipes its keys and frees its cipher streams itself.
    HAPWipe(verifySecret, sizeof verifySecret);
    HAPWipe(sharedSecret, sizeof sharedSecret);
    HAPWipe(verifyKey, sizeof verifyKey);
}

int HAPSessionGetPairingID(const HAPSession* session) { return session ? session->pairingId : -1; }

HAPError HAPAccessoryServerCreate(HAPAccessoryServer* server, const HAPAccessoryServerOptions* options,
                                  const HAPPlatform* platform, const HAPAccessoryServerCallbacks* callbacks,
                                  void* context) {
    if (!server || !options || !platform || !platform->keyValueStore) {
        HAPLogError("HAPAccessoryServerCreate: missing arguments");
        return kHAPError_Unknown;
    }
    // Null until all has succeeded, so after a failure below the other calls find no server and
    // the state reads as Idle.
    server->impl = nullptr;
    auto* s = new hap::Server();
    s->api = server;
    // The structures are copied, but what their pointers lead to stays the caller's and must
    // outlive the server.
    s->options = *options;
    s->platform = *platform;
    if (callbacks) s->callbacks = *callbacks;
    s->context = context;
    // Without its identity the server would pair with an empty ID and a
    // zero key: it does not exist then, and stays idle.
    if (!hap::LoadOrCreateIdentity(platform->keyValueStore, &s->identity) ||
        !hap::RepairPairingsWithoutAdmin(platform->keyValueStore)) {
        HAPLogError(
            "HAPAccessoryServerCreate: the accessory identity or pairings cannot be loaded or stored");
        // The key may be loaded even though the repair of the pairings failed, and delete does not
        // clear memory.
        HAPWipe(&s->identity.secretKey, sizeof s->identity.secretKey);
        delete s;
        return kHAPError_Unknown;
    }
    // The starting point for PairingsChanged, so that pairings already stored are not reported as
    // a change.
    s->lastPaired = s->IsPaired();
    server->impl = s;
    hap::LiveServers().insert(s);
    return kHAPError_None;
}

// Stops the server, then cuts off all that could still reach it before deleting it. It also
// deletes the closed sessions, so it must not be called from inside a session's handler.
void HAPAccessoryServerRelease(HAPAccessoryServer* server) {
    hap::Server* s = hap::Impl(server);
    if (!s) return;
    if (s->state.load() != kHAPAccessoryServerState_Idle) HAPAccessoryServerStop(server);
    // OnSummaryDue uses the server without looking in LiveServers, so its timer must not outlive
    // it.
    if (s->summaryArmed) HAPPlatformRunLoopCancelTimer(s->summaryTimer);
    hap::LiveServers().erase(s);
    // Reap will not do this any more, now that the server is out of the set.
    hap::ReapClosedSessions(s);
    HAPWipe(&s->identity.secretKey, sizeof s->identity.secretKey);
    delete s;
    server->impl = nullptr;
}

HAPAccessoryServerState HAPAccessoryServerGetState(HAPAccessoryServer* server) {
    hap::Server* s = hap::Impl(server);
    return s ? static_cast<HAPAccessoryServerState>(s->state.load()) : kHAPAccessoryServerState_Idle;
}

// Keeps the accessory pointers, so the accessories must live as long as the server uses them. The
// early returns leave the state Idle, so a start can be tried again.
void HAPAccessoryServerStartBridge(HAPAccessoryServer* server, const HAPAccessory* bridgeAccessory,
                                   const HAPAccessory* const* bridgedAccessories, bool configurationChanged) {
    hap::Server* s = hap::Impl(server);
    if (!s || !bridgeAccessory) {
        HAPLogError("HAPAccessoryServerStartBridge: no server or bridge");
        return;
    }
    if (s->state.load() != kHAPAccessoryServerState_Idle) {
        HAPLogError("HAPAccessoryServerStartBridge: the server is not idle, ignored");
        return;
    }
    s->bridge = bridgeAccessory;
    s->accessories.assign(1, bridgeAccessory);
    // The array ends with a null pointer and may itself be null.
    for (const HAPAccessory* const* a = bridgedAccessories; a && *a; a++) {
        // size() includes the bridge: with it and 149 others the size is 150, which is over the
        // maximum, so the next one is dropped.
        if (s->accessories.size() > hap::kMaxBridgedAccessories) {
            HAPLogError(
                "HAPAccessoryServerStartBridge: more than 149 bridged accessories, the rest is not served");
            break;
        }
        s->accessories.push_back(*a);
    }
    s->database.Build(s->accessories);
    hap::CheckWriteHandlers(s);
    if (!hap::RepairPairingsWithoutAdmin(s->platform.keyValueStore)) {
        HAPLogError("HAPAccessoryServerStartBridge: pairings without an admin cannot be removed");
        return;
    }
    s->attemptsUnstorable = false;
    bool found = false;
    s->configurationNumber = hap::ReadConfigurationNumber(s->platform.keyValueStore, &found);
    // Stored on a change or when none was found. A first start uses 1, or 2 if the configuration
    // changed; a restart without a change writes nothing.
    if (configurationChanged || !found) {
        if (configurationChanged) {
            // 65535 is followed by 1, because ReadConfigurationNumber does not give out 0.
            s->configurationNumber =
                s->configurationNumber >= 65535 ? 1 : static_cast<uint16_t>(s->configurationNumber + 1);
        }
        uint8_t bytes[2] = {static_cast<uint8_t>(s->configurationNumber & 0xFF),
                            static_cast<uint8_t>(s->configurationNumber >> 8)};
        if (HAPPlatformKeyValueStoreSet(s->platform.keyValueStore, kHAPKeyValueStoreDomain_Configuration,
                                        kHAPKeyValueStoreKey_Configuration_ConfigurationNumber, bytes,
                                        sizeof bytes) != kHAPError_None) {
            HAPLogError("HAPAccessoryServerStartBridge: the configuration number could not be stored");
        }
    }
    if (!s->platform.ip.tcpStreamManager) {
        HAPLogError("HAPAccessoryServerStartBridge: cannot listen without a TCP stream manager");
        return;
    }
    // Taken again, since the repair above may have removed pairings.
    s->lastPaired = s->IsPaired();
    // Running comes before StartListening, because UpdateDiscovery and a retry do nothing in any
    // other state.
    s->state.store(kHAPAccessoryServerState_Running);
    // Without its listener the server runs and tries again; it is announced,
    // and its state told again, once it listens.
    if (hap::StartListening(s)) s->UpdateDiscovery();
    s->ScheduleStateCallback();
}

void HAPAccessoryServerStop(HAPAccessoryServer* server) {
    hap::Server* s = hap::Impl(server);
    if (!s || s->state.load() != kHAPAccessoryServerState_Running) return;
    // From here on raised events are ignored and a queued event flush does nothing.
    s->state.store(kHAPAccessoryServerState_Stopping);
    // The listener goes first, so no connection is accepted while the sessions are closed.
    hap::StopListening(s);
    hap::CloseAllSessions(s);
    // Comes after CloseAllSessions, because closing an unverified session can arm this timer; what
    // it would have reported is written right below.
    if (s->summaryArmed) HAPPlatformRunLoopCancelTimer(s->summaryTimer);
    s->summaryArmed = false;
    hap::WriteConnectionSummary(s);
    s->pairSetup.Clear();
    s->state.store(kHAPAccessoryServerState_Idle);
    s->ScheduleStateCallback();
}

bool HAPAccessoryServerIsPaired(HAPAccessoryServer* server) {
    hap::Server* s = hap::Impl(server);
    return s && s->IsPaired();
}

// Needs no server. A store without a valid number gives 1 and still kHAPError_None.
HAPError HAPAccessoryServerGetCN(HAPPlatformKeyValueStore* keyValueStore, uint16_t* configurationNumber) {
    if (!keyValueStore || !configurationNumber) return kHAPError_Unknown;
    bool found = false;
    *configurationNumber = hap::ReadConfigurationNumber(keyValueStore, &found);
    return kHAPError_None;
}

void HAPAccessoryServerSessionCleanup(HAPAccessoryServer* server, uint64_t idleSeconds) {
    hap::Server* s = hap::Impl(server);
    if (!s) return;
    uint64_t now = HAPPlatformClockGetCurrent();
    // Collected first: CloseSession erases from s->sessions, which would break a loop over it.
    std::vector<HAPSession*> idle;
    for (HAPSession* session : s->sessions) {
        // With 60 idle seconds, a session last heard at 40000 is closed at 100000, as 60000 >=
        // 60000; with 0 every session is closed.
        if (now - session->lastActivityMs >= idleSeconds * 1000) idle.push_back(session);
    }
    for (HAPSession* session : idle) hap::CloseSession(session);
}

namespace {
// Notes that a verified session with a subscription is owed an event. Only the id is kept, not the
// value. The first event schedules DeliverEvents and later ones join it, so many in a row cost one
// callback.
void MarkPending(hap::Server* s, HAPSession* session, const hap::CharacteristicId& id) {
    if (session->state != hap::SessionState::Verified || !session->subscriptions.count(id)) return;
    session->pendingEvents.insert(id);
    if (!s->eventFlushScheduled) {
        s->eventFlushScheduled = true;
        hap::Server* self = s;
        if (HAPPlatformRunLoopScheduleCallback(hap::DeliverEvents, &self, sizeof self) != kHAPError_None) {
            // Taken back so that the next event tries again; the id stays pending until then.
            s->eventFlushScheduled = false;
        }
    }
}
}  // namespace

void HAPAccessoryServerRaiseEvent(HAPAccessoryServer* server, const HAPCharacteristic* characteristic,
                                  const HAPService*, const HAPAccessory* accessory) {
    hap::Server* s = hap::Impl(server);
    if (!s || !characteristic || !accessory || s->state.load() != kHAPAccessoryServerState_Running) return;
    // An iid is unique only within its accessory, so the aid is needed with it.
    hap::CharacteristicId id{accessory->aid, characteristic->iid};
    for (HAPSession* session : s->sessions) MarkPending(s, session, id);
}

void HAPAccessoryServerRaiseEventOnSession(HAPAccessoryServer* server,
                                           const HAPCharacteristic* characteristic, const HAPService*,
                                           const HAPAccessory* accessory, const HAPSession* session) {
    hap::Server* s = hap::Impl(server);
    if (!s || !characteristic || !accessory || s->state.load() != kHAPAccessoryServerState_Running) return;
    hap::CharacteristicId id{accessory->aid, characteristic->iid};
    // The given pointer is compared with the open sessions and not followed, so null matches none
    // and no event is marked.
    for (HAPSession* candidate : s->sessions) {
        if (candidate == session) MarkPending(s, candidate, id);
    }
}
