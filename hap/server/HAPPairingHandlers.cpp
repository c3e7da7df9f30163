// POST /pair-setup, /pair-verify and /pairings.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "hap/crypto/HAPCrypto.h"
#include "hap/crypto/HAPSRP.h"
#include "hap/platform/HAPAccessorySetupInternal.h"
#include "hap/platform/HAPLog.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLVReader.h"
#include "hap/tlv/HAPTLVWriter.h"

namespace hap {

namespace {
const char kTLVType[] = "application/pairing+tlv8";
// The SRP user name that goes into the M1 proof. It is passed with sizeof - 1, to leave out the
// terminating zero.
const char kSetupUser[] = "Pair-Setup";

// A TLV8 response built in a growing buffer.
class Response {
public:
    // Every answer starts with its state. Code that builds an encrypted sub-TLV clears `data`
    // afterwards, since the state belongs only to the outer answer.
    explicit Response(uint8_t state) { Add(kHAPPairingTLVType_State, &state, 1); }
    void Add(uint8_t type, const void* bytes, size_t n) {
        // TLV8 splits a value into fragments of at most 255 bytes, each with a 2-byte header. A
        // 384-byte key goes out as 255 + 129 and needs 384 + 2 * 2 = 388 bytes; an empty item
        // needs 2. For exact multiples of 255 this leaves one header to spare.
        std::vector<uint8_t> buf(n + 2 * (n / 255 + 1));
        HAPTLVWriter w;
        HAPTLVWriterCreate(&w, buf.data(), buf.size());
        if (HAPTLVWriterAppend(&w, type, bytes, n) == kHAPError_None)
            data.append(reinterpret_cast<char*>(buf.data()), w.numBytes);
    }
    void AddByte(uint8_t type, uint8_t value) { Add(type, &value, 1); }
    void Separator() { Add(kHAPPairingTLVType_Separator, nullptr, 0); }
    std::string data;
};

void SendTLV(HAPSession* session, const Response& r) { SendResponse(session, 200, kTLVType, r.data); }

// `state` is that of the answer, one above the request's. The HTTP status stays 200, so a
// controller learns of the failure from the Error item alone.
void SendError(HAPSession* session, uint8_t state, uint8_t error) {
    Response r(state);
    r.AddByte(kHAPPairingTLVType_Error, error);
    SendTLV(session, r);
}

// The known items of one request or decrypted sub-TLV. Their values point into `buffer`, so they
// must not be used after this object is gone or has parsed again. An item starts with null bytes,
// which the helpers below read as absent.
struct Items {
    std::string buffer;  // the reader joins fragments in here
    HAPTLV state{kHAPPairingTLVType_State, {}}, method{kHAPPairingTLVType_Method, {}},
        identifier{kHAPPairingTLVType_Identifier, {}}, publicKey{kHAPPairingTLVType_PublicKey, {}},
        proof{kHAPPairingTLVType_Proof, {}}, encrypted{kHAPPairingTLVType_EncryptedData, {}},
        signature{kHAPPairingTLVType_Signature, {}}, permissions{kHAPPairingTLVType_Permissions, {}};

    bool Parse(const std::string& bytes) {
        // A copy, because the reader writes into its buffer and the request body is const.
        buffer = bytes;
        HAPTLVReader r;
        HAPTLVReaderCreate(&r, buffer.data(), buffer.size());
        // The list ends with a null pointer, which tells the reader where to stop.
        HAPTLV* want[] = {&state,     &method,    &identifier,  &publicKey, &proof,
                          &encrypted, &signature, &permissions, nullptr};
        return HAPTLVReaderGetAll(&r, want) == kHAPError_None;
    }
    // Leaves `*v` alone when it returns false, so a caller's default survives an absent item. A
    // value of two or more bytes counts as no byte at all.
    static bool Byte(const HAPTLV& t, uint8_t* v) {
        if (!t.value.bytes || t.value.numBytes != 1) return false;
        *v = *static_cast<const uint8_t*>(t.value.bytes);
        return true;
    }
    // Checks for an exact length. The crypto calls and copies further down read fixed sizes from
    // these pointers, so it has to come before them.
    static bool Is(const HAPTLV& t, size_t n) { return t.value.bytes && t.value.numBytes == n; }
    static std::string Text(const HAPTLV& t) {
        return t.value.bytes ? std::string(static_cast<const char*>(t.value.bytes), t.value.numBytes) : "";
    }
    ~Items() { HAPWipe(buffer.data(), buffer.size()); }
};

// Decrypts EncryptedData (ciphertext + tag) into a sub-TLV buffer.
bool OpenSubTLV(const uint8_t key[32], const char* label, const HAPTLV& encrypted, std::string* plain) {
    if (!encrypted.value.bytes || encrypted.value.numBytes < 16) return false;
    // The last 16 bytes are the tag: of 100 bytes received, 84 are ciphertext and the tag starts
    // at c + 84. Exactly 16 bytes are allowed and give an empty plaintext.
    size_t n = encrypted.value.numBytes - 16;
    const uint8_t* c = static_cast<const uint8_t*>(encrypted.value.bytes);
    uint8_t nonce[12];
    HAPChaCha20Poly1305NonceFromLabel(nonce, label);
    plain->assign(n, '\0');
    return HAPChaCha20Poly1305Open(key, nonce, nullptr, 0, c, n, c + n,
                                   reinterpret_cast<uint8_t*>(plain->data()));
}

// The nonce comes from a fixed label, so one key may seal only one message per label. The callers
// keep to this by deriving the key from a secret that is new for each exchange. An empty result
// means that sealing failed; a success has at least the 16 tag bytes.
std::string SealSubTLV(const uint8_t key[32], const char* label, const std::string& plain) {
    uint8_t nonce[12], tag[16];
    HAPChaCha20Poly1305NonceFromLabel(nonce, label);
    std::string out(plain.size(), '\0');
    if (!HAPChaCha20Poly1305Seal(key, nonce, nullptr, 0, plain.data(), plain.size(),
                                 reinterpret_cast<uint8_t*>(out.data()), tag)) {
        return "";
    }
    return out + std::string(reinterpret_cast<char*>(tag), 16);
}

// ---- pair-setup ----

std::atomic<uint64_t (*)()> wallClockForTests{nullptr};
// Null selects the real clock, as for the wall clock above. The two are separate so that a test
// can move the stored wait and the hold independently.
std::atomic<uint64_t (*)()> holdClockForTests{nullptr};

// The back-off is stored and must hold across restarts, so it is kept in
// wall-clock time rather than the loop's clock, which starts afresh at boot.
uint64_t WallClockMs() {
    // The pointer is loaded once, so the one that is tested is also the one that is called.
    if (uint64_t(*clock)() = wallClockForTests.load()) return clock();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The hold of a pair-setup in progress lives no longer than the server: the
// loop's monotonic clock, which no clock change moves.
uint64_t HoldClockMs() {
    if (uint64_t(*clock)() = holdClockForTests.load()) return clock();
    return HAPPlatformClockGetCurrent();
}

// The wait that follows this many consecutive failures.
uint64_t PairSetupWaitAfterMs(uint32_t failed) {
    if (failed < kPairSetupAttemptsWithoutWait) return 0;
    // The first count that waits gets zero doublings, the next one, and so on up to the maximum
    // wait. The cap of 20 keeps the shift within range however high the count is.
    uint32_t doublings = std::min<uint32_t>(failed - kPairSetupAttemptsWithoutWait, 20);
    return std::min(kPairSetupFirstWaitMs << doublings, kPairSetupMaxWaitMs);
}

// What is left of the wait. Never more than the wait itself: a clock set back
// (or a stored time from a clock that ran ahead) cannot stretch it.
uint64_t PairSetupWaitLeftMs(const PairSetupAttempts& attempts, uint64_t nowMs) {
    uint64_t wait = PairSetupWaitAfterMs(attempts.failed);
    if (!wait || attempts.notBeforeMs <= nowMs) return 0;
    // With a wait of 60000 ms, a stored end 900000 ms ahead still gives 60000, and one 20000 ms
    // ahead gives 20000.
    return std::min(attempts.notBeforeMs - nowMs, wait);
}

// Rounds up, so that 1 ms reads as 1 second and 1001 ms as 2. A controller that waits as long as
// it is told does not come back early.
std::string SecondsText(uint64_t ms) { return std::to_string((ms + 999) / 1000); }

std::string AddressText(const PeerAddress& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.family != AF_INET && peer.family != AF_INET6) return "a local peer";
    if (!inet_ntop(peer.family, peer.bytes, text, sizeof text)) return "an unknown address";
    return text;
}

// A refused pair-setup is logged once per streak of refusals for the same
// reason; `why` builds the text only then. A pair-setup whose code is checked
// ends the streak (ResetRefusals), so every counted attempt can bring one
// line back, and nothing a controller may repeat without a counted attempt can.
template <typename Why>
void NoteRefusal(Server* s, PairSetupRefusal reason, Why why) {
    // Only the latest reason is held, so a refusal for another reason starts a new streak and is
    // logged.
    if (s->pairSetupRefusal == reason) return;
    s->pairSetupRefusal = reason;
    HAPLogError("Pair-setup refused: " + why());
}

void ResetRefusals(Server* s) { s->pairSetupRefusal = PairSetupRefusal::None; }

// The line for a refusal by the count: the limit, or a record that cannot be read.
void NoteLimitRefusal(Server* s, const PairSetupAttempts& attempts) {
    // Tested first: an unreadable record also arrives here with `failed` at the limit, and that
    // number was never counted, so it must not be printed as if it were.
    if (attempts.unreadable) {
        NoteRefusal(s, PairSetupRefusal::Unreadable, [] {
            return std::string(
                "the record of failed attempts cannot be read, it counts as the limit; "
                "the owner's \"unpair\" removes it");
        });
        return;
    }
    NoteRefusal(s, PairSetupRefusal::Limit, [&] {
        return std::to_string(attempts.failed) +
               " failed attempts, the limit; only the owner's \"unpair\" opens pair-setup again";
    });
}

// M2 with the back-off error and the seconds to wait (rounded up, in the
// fewest little-endian bytes).
void SendBackoff(HAPSession* session, uint64_t waitMs) {
    uint64_t seconds = (waitMs + 999) / 1000;
    uint8_t bytes[8];
    size_t n = 0;
    // A do-while, so that even 0 would give one byte. 300 seconds is 0x012C and goes out as 2C 01.
    // Eight bytes hold any uint64_t.
    do {
        bytes[n++] = static_cast<uint8_t>(seconds);
        seconds >>= 8;
    } while (seconds);
    Response r(2);
    r.AddByte(kHAPPairingTLVType_Error, kHAPPairingTLVError_Backoff);
    r.Add(kHAPPairingTLVType_RetryDelay, bytes, n);
    SendTLV(session, r);
}

// The line for a refusal because the count cannot be stored.
void NoteUnstorableRefusal(Server* s) {
    NoteRefusal(s, PairSetupRefusal::Unstorable, [] {
        return std::string("the count of failed attempts cannot be stored; refused until the next start");
    });
}

// The count cannot be stored: pair-setup answers MaxTries until the next start.
void NoteUnstorable(Server* s) {
    // SetupM1 looks at this flag as well as at the count, so pair-setup stays refused even if the
    // store starts to work again.
    s->attemptsUnstorable = true;
    NoteUnstorableRefusal(s);
}

// Takes M1 through a row of gates: method, already paired, held by another session, setup info,
// limit, wait. Only behind the last one does the session become the owner and get a fresh SRP key
// pair, whose public half M2 carries along with the salt. The order decides which error a
// controller sees when several would apply.
void SetupM1(HAPSession* session, Items& in) {
    Server* s = session->server;
    PairSetup& ps = s->pairSetup;
    uint8_t method = 0;
    // A request without a method passes as 0.
    if (Items::Byte(in.method, &method) && method != 0 && method != 1) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    if (s->IsPaired()) {
        SendError(session, 2, kHAPPairingTLVError_Unavailable);
        return;
    }
    // The hold counts from the holder's last step, not from its bytes: one
    // that only repeats M1 or trickles bytes gives way after kPairSetupStaleMs.
    if (ps.owner && ps.owner != session) {
        // SetupM3 renews stepMs when a proof is right, so a controller that has shown the code
        // gets the full time again for M5.
        if (HoldClockMs() - ps.stepMs < kPairSetupStaleMs) {
            NoteRefusal(s, PairSetupRefusal::Busy, [&] {
                return "busy with the pair-setup of " + AddressText(ps.owner->peer) +
                       "; another controller takes it over after " + SecondsText(kPairSetupStaleMs) +
                       " s without a step of it";
            });
            SendError(session, 2, kHAPPairingTLVError_Busy);
            return;
        }
        ps.Clear();  // the other controller made no step in time: this one may go ahead
    }
    // Holds the salt and the SRP verifier. Once it is loaded, every way out of this function wipes
    // it, and a new return has to do the same.
    HAPSetupInfo info;
    if (!s->platform.accessorySetup ||
        !HAPPlatformAccessorySetupLoadSetupInfo(s->platform.accessorySetup, &info)) {
        // A controller can repeat M1 at will, so this line is logged only the first time.
        if (!s->setupInfoMissingLogged) HAPLogError("Pair-setup: no setup info provisioned");
        s->setupInfoMissingLogged = true;
        SendError(session, 2, kHAPPairingTLVError_Unavailable);
        return;
    }
    PairSetupAttempts attempts = LoadPairSetupAttempts(s->platform.keyValueStore, info.salt);
    // The count is compared before the wait: at the limit no time helps, and announcing a delay
    // would mislead the controller.
    if (s->attemptsUnstorable || attempts.failed >= kMaxPairSetupAttempts) {
        HAPWipe(&info, sizeof info);
        if (s->attemptsUnstorable) {
            NoteUnstorableRefusal(s);
        } else {
            NoteLimitRefusal(s, attempts);
        }
        SendError(session, 2, kHAPPairingTLVError_MaxTries);
        return;
    }
    // Answered without a proof to check: it is no attempt and does not count.
    const uint64_t nowMs = WallClockMs();
    if (uint64_t waitMs = PairSetupWaitLeftMs(attempts, nowMs)) {
        // A stored time further ahead than the wait (a clock set back, or one
        // that ran ahead when it was stored) is brought back to now + the
        // wait: the wait announced is the wait that ends.
        if (attempts.notBeforeMs - nowMs > waitMs) {
            // With a wait of 60000 ms, a now of 1000000 and a stored end of 5000000, the end moves
            // to 1060000. Left alone, each M1 would announce a full 60 seconds again until the
            // clock came near the stored end. The subtraction cannot wrap, as a wait is left only
            // when the end lies ahead.
            attempts.notBeforeMs = nowMs + waitMs;
            if (!StorePairSetupAttempts(s->platform.keyValueStore, info.salt, attempts)) {
                HAPWipe(&info, sizeof info);
                NoteUnstorable(s);
                SendError(session, 2, kHAPPairingTLVError_MaxTries);
                return;
            }
        }
        HAPWipe(&info, sizeof info);
        NoteRefusal(s, PairSetupRefusal::Backoff, [&] {
            return std::to_string(attempts.failed) + " wrong setup codes in a row, waiting " +
                   SecondsText(waitMs) + " s more; the owner's \"unpair\" ends the wait";
        });
        SendBackoff(session, waitMs);
        return;
    }
    // The holder's repeated M1 starts its pair-setup again but is no step:
    // the hold keeps counting from the last one.
    const bool repeated = ps.owner == session;
    const uint64_t heldSinceMs = ps.stepMs;
    ps.Clear();
    ps.owner = session;
    ps.stepMs = repeated ? heldSinceMs : HoldClockMs();
    session->startedPairSetup = true;
    std::memcpy(ps.salt, info.salt, 16);
    std::memcpy(ps.verifier, info.verifier, 384);
    HAPWipe(&info, sizeof info);
    // A new secret for each M1, so a proof made for an earlier exchange does not fit this one.
    HAPPlatformRandomNumberFill(ps.b, sizeof ps.b);
    if (!HAPSRPServerPublicKey(ps.verifier, ps.b, ps.B)) {
        // Gives up the hold as well, so that other controllers need not wait for it to go stale.
        ps.Clear();
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    // Holds the number of the last answer: 2 lets M3 in, 4 lets M5 in. SetupM3 and SetupM5 refuse
    // everything else.
    ps.step = 2;
    Response r(2);
    r.Add(kHAPPairingTLVType_PublicKey, ps.B, sizeof ps.B);
    r.Add(kHAPPairingTLVType_Salt, ps.salt, sizeof ps.salt);
    SendTLV(session, r);
}

// Checks the controller's proof that it knows the setup code. The attempt is stored as failed
// first and taken back only if the proof is right, so cutting the power or the connection in
// between does not win a free guess.
void SetupM3(HAPSession* session, Items& in) {
    Server* s = session->server;
    PairSetup& ps = s->pairSetup;
    // The lengths are fixed because the SRP calls below read 384 and 64 bytes. An M3 from a
    // session that is not the owner gets an error but leaves the owner's exchange alone; the
    // owner's own mistake ends it.
    if (ps.owner != session || ps.step != 2 || !Items::Is(in.publicKey, 384) || !Items::Is(in.proof, 64)) {
        SendError(session, 4, kHAPPairingTLVError_Unknown);
        if (ps.owner == session) ps.Clear();
        return;
    }
    // The attempt is counted, with the wait that a failure starts, before the
    // proof is looked at: when that cannot be stored, no proof is evaluated
    // (the limit fails closed).
    PairSetupAttempts before = LoadPairSetupAttempts(s->platform.keyValueStore, ps.salt);
    // `before` stays untouched, so that a right code can put back the record as it was found. At
    // the limit `counted` keeps its defaults, but that path returns before anything is stored.
    PairSetupAttempts counted;
    if (before.failed < kMaxPairSetupAttempts) {
        counted.failed = before.failed + 1;
        // The wait runs from now. For the first few failures it is 0, so the end is already
        // reached when the next M1 comes.
        counted.notBeforeMs = WallClockMs() + PairSetupWaitAfterMs(counted.failed);
    }
    if (before.failed >= kMaxPairSetupAttempts) {
        NoteLimitRefusal(s, before);
        ps.Clear();
        SendError(session, 4, kHAPPairingTLVError_MaxTries);
        return;
    }
    if (!StorePairSetupAttempts(s->platform.keyValueStore, ps.salt, counted)) {
        NoteUnstorable(s);
        ps.Clear();
        SendError(session, 4, kHAPPairingTLVError_MaxTries);
        return;
    }
    ResetRefusals(s);  // a counted attempt
    const uint8_t* A = static_cast<const uint8_t*>(in.publicKey.value.bytes);
    uint8_t M1[64], M2[64];
    // A public key that the SRP step rejects ends up like a wrong code: counted, and answered with
    // the same error. The comparison takes the same time wherever the first difference is, so
    // timing does not tell how much of a guess was right.
    bool ok = HAPSRPServerSessionKey(A, ps.verifier, ps.b, ps.K) &&
              HAPSRPProofM1(kSetupUser, sizeof kSetupUser - 1, ps.salt, A, ps.B, ps.K, M1) &&
              HAPConstantTimeEqual(M1, in.proof.value.bytes, 64);
    if (!ok) {
        std::string wait;
        if (uint64_t waitMs = PairSetupWaitAfterMs(counted.failed)) {
            wait = "; pair-setup waits " + std::to_string(waitMs / 1000) + " s";
        }
        HAPLogError("Pair-setup: wrong setup code (attempt " + std::to_string(counted.failed) + ")" + wait);
        // Ends the exchange, so one M1 allows a single proof. The next try needs a new M1, which
        // has to pass the limit and the wait again.
        ps.Clear();
        SendError(session, 4, kHAPPairingTLVError_Authentication);
        return;
    }
    // The right code: this attempt does not count (left counted if that fails).
    StorePairSetupAttempts(s->platform.keyValueStore, ps.salt, before);
    // The accessory's own proof: it depends on K, which cannot be computed without the verifier,
    // so the controller can tell that it speaks to the right accessory.
    HAPSRPProofM2(A, M1, ps.K, M2);
    ps.step = 4;
    ps.stepMs = HoldClockMs();
    Response r(4);
    r.Add(kHAPPairingTLVType_Proof, M2, sizeof M2);
    SendTLV(session, r);
}

// Finishes pair-setup: decrypts the controller's identity, checks its signature, stores it as an
// admin pairing and answers with the accessory's signed identity. Step 4 is reached only after a
// right proof, so K is known to both sides here.
void SetupM5(HAPSession* session, Items& in) {
    Server* s = session->server;
    PairSetup& ps = s->pairSetup;
    if (ps.owner != session || ps.step != 4) {
        SendError(session, 6, kHAPPairingTLVError_Unknown);
        if (ps.owner == session) ps.Clear();
        return;
    }
    uint8_t key[32], controllerX[32], accessoryX[32];
    HAPHKDFSHA512(ps.K, 64, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", key, sizeof key);
    std::string sub;
    Items inner;
    Pairing pairing;
    // The order of the tests counts: nothing is parsed unless the tag was right, and no inner item
    // is read before parsing succeeded. The length checks cover the copies and crypto calls that
    // follow.
    bool ok = OpenSubTLV(key, "PS-Msg05", in.encrypted, &sub) && inner.Parse(sub) &&
              inner.identifier.value.bytes && inner.identifier.value.numBytes >= 1 &&
              inner.identifier.value.numBytes <= kPairingIdentifierMaxBytes &&
              Items::Is(inner.publicKey, 32) && Items::Is(inner.signature, 64);
    if (ok) {
        // Both sides derive this value from K, so including it ties the signature to this
        // exchange; one recorded in another pair-setup would not verify.
        HAPHKDFSHA512(ps.K, 64, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info",
                      controllerX, 32);
        // The signed bytes are the derived value, the identifier and the public key in that order,
        // without lengths between them. A 36-byte identifier makes 32 + 36 + 32 = 100 bytes.
        std::string info = std::string(reinterpret_cast<char*>(controllerX), 32) +
                           Items::Text(inner.identifier) + Items::Text(inner.publicKey);
        // The key is the one just received, so this proves only that the controller owns its
        // secret half. That it may pair at all was shown by the setup code in M3.
        ok = HAPEd25519Verify(static_cast<const uint8_t*>(inner.publicKey.value.bytes), info.data(),
                              info.size(), static_cast<const uint8_t*>(inner.signature.value.bytes));
    }
    if (!ok) {
        HAPWipe(key, sizeof key);
        ps.Clear();
        SendError(session, 6, kHAPPairingTLVError_Authentication);
        return;
    }
    pairing.identifier = Items::Text(inner.identifier);
    std::memcpy(pairing.publicKey, inner.publicKey.value.bytes, 32);
    // Whoever knows the setup code becomes an admin and can add others through /pairings, with or
    // without that right.
    pairing.permissions = kPermissionAdmin;
    AddPairingResult added =
        AddPairing(s->platform.keyValueStore, s->options.maxPairings ? s->options.maxPairings : 16, &pairing);
    if (added != AddPairingResult::Added) {
        HAPWipe(key, sizeof key);
        ps.Clear();
        if (added == AddPairingResult::Failed) HAPLogError("Pair-setup: the pairing cannot be stored");
        SendError(
            session, 6,
            added == AddPairingResult::Full ? kHAPPairingTLVError_MaxPeers : kHAPPairingTLVError_Unknown);
        return;
    }
    // The salt and info differ from the controller's, so the two signatures of an exchange cover
    // different values and one cannot stand in for the other.
    HAPHKDFSHA512(ps.K, 64, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", accessoryX,
                  32);
    const Identity& id = s->identity;
    std::string info = std::string(reinterpret_cast<char*>(accessoryX), 32) + id.deviceIdText +
                       std::string(reinterpret_cast<const char*>(id.publicKey), 32);
    uint8_t signature[64];
    HAPEd25519Sign(id.secretKey, info.data(), info.size(), signature);
    Response subResponse(6);
    // Drops the state that the constructor put in.
    subResponse.data.clear();
    subResponse.Add(kHAPPairingTLVType_Identifier, id.deviceIdText.data(), id.deviceIdText.size());
    subResponse.Add(kHAPPairingTLVType_PublicKey, id.publicKey, 32);
    subResponse.Add(kHAPPairingTLVType_Signature, signature, 64);
    std::string sealed = SealSubTLV(key, "PS-Msg06", subResponse.data);
    HAPWipe(key, sizeof key);
    // K was last used for accessoryX above, so the secrets and the hold can go before the answer
    // is sent.
    ps.Clear();
    Response r(6);
    r.Add(kHAPPairingTLVType_EncryptedData, sealed.data(), sealed.size());
    SendTLV(session, r);
    HAPLogInfo("Pair-setup: paired");
    // Paired, pair-setup is refused anyway; a failed reset only leaves the
    // count for after an unpairing.
    if (!ResetPairSetupAttempts(s->platform.keyValueStore))
        HAPLogError("Pair-setup: the count of failed attempts cannot be reset");
    // Called last, when the pairing is stored and the answer has been handed over.
    s->PairingsChanged();
}

// ---- pair-verify ----

void VerifyM1(HAPSession* session, Items& in) {
    Server* s = session->server;
    // A verified session cannot start over, since its channel keys are in use. One that is still
    // verifying may send M1 again and gets new keys for it.
    if (!Items::Is(in.publicKey, 32) || session->state == SessionState::Verified) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    std::memcpy(session->controllerPublic, in.publicKey.value.bytes, 32);
    // The key pair is made anew for each M1, so every verified session has channel keys of its
    // own.
    if (!HAPX25519GenerateKeyPair(session->verifySecret, session->verifyPublic) ||
        !HAPX25519SharedSecret(session->verifySecret, session->controllerPublic, session->sharedSecret)) {
        SendError(session, 2, kHAPPairingTLVError_Authentication);
        return;
    }
    const Identity& id = s->identity;
    // The signer's own key comes first, then its identifier, then the other side's key. VerifyM3
    // builds the mirror image for the controller. As both keys are new, an old signature does not
    // match.
    std::string info = std::string(reinterpret_cast<char*>(session->verifyPublic), 32) + id.deviceIdText +
                       std::string(reinterpret_cast<char*>(session->controllerPublic), 32);
    uint8_t signature[64];
    HAPEd25519Sign(id.secretKey, info.data(), info.size(), signature);
    // Kept in the session because VerifyM3 needs the same key to open the controller's answer.
    HAPHKDFSHA512(session->sharedSecret, 32, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info",
                  session->verifyKey, 32);
    Response sub(2);
    sub.data.clear();
    sub.Add(kHAPPairingTLVType_Identifier, id.deviceIdText.data(), id.deviceIdText.size());
    sub.Add(kHAPPairingTLVType_Signature, signature, 64);
    std::string sealed = SealSubTLV(session->verifyKey, "PV-Msg02", sub.data);
    // Opens the way for M3, which is refused in any other state.
    session->SetState(SessionState::Verifying);
    Response r(2);
    r.Add(kHAPPairingTLVType_PublicKey, session->verifyPublic, 32);
    r.Add(kHAPPairingTLVType_EncryptedData, sealed.data(), sealed.size());
    SendTLV(session, r);
}

// Checks that the controller holds the secret key of a stored pairing, then derives the channel
// keys and marks the session as verified.
void VerifyM3(HAPSession* session, Items& in) {
    Server* s = session->server;
    if (session->state != SessionState::Verifying) {
        SendError(session, 4, kHAPPairingTLVError_Unknown);
        return;
    }
    std::string sub;
    Items inner;
    Pairing pairing;
    // The identifier is only a claim at this point: it selects the stored pairing, and the
    // signature below is checked against that pairing's public key, not against a key from the
    // message.
    bool ok = OpenSubTLV(session->verifyKey, "PV-Msg03", in.encrypted, &sub) && inner.Parse(sub) &&
              inner.identifier.value.bytes && Items::Is(inner.signature, 64) &&
              FindPairing(s->platform.keyValueStore, Items::Text(inner.identifier), &pairing);
    if (ok) {
        std::string info = std::string(reinterpret_cast<char*>(session->controllerPublic), 32) +
                           pairing.identifier +
                           std::string(reinterpret_cast<char*>(session->verifyPublic), 32);
        ok = HAPEd25519Verify(pairing.publicKey, info.data(), info.size(),
                              static_cast<const uint8_t*>(inner.signature.value.bytes));
    }
    if (!ok) {
        // The session falls back to the start, so another M3 is refused until a new M1 has made
        // new keys.
        session->SetState(SessionState::Plain);
        SendError(session, 4, kHAPPairingTLVError_Authentication);
        return;
    }
    // "Write" and "Read" are seen from the controller: what it writes is decrypted here, and what
    // it reads is encrypted here. Swapping the two would leave both sides unable to read each
    // other.
    HAPHKDFSHA512(session->sharedSecret, 32, "Control-Salt", "Control-Write-Encryption-Key",
                  session->channel.decryptKey, 32);
    HAPHKDFSHA512(session->sharedSecret, 32, "Control-Salt", "Control-Read-Encryption-Key",
                  session->channel.encryptKey, 32);
    // The counters belong to the keys and start again with them.
    session->channel.decryptCounter = 0;
    session->channel.encryptCounter = 0;
    // The channel keys are derived, so nothing needs these secrets any more.
    HAPWipe(session->verifySecret, 32);
    HAPWipe(session->sharedSecret, 32);
    HAPWipe(session->verifyKey, 32);
    // The session keeps copies of its pairing's data. CloseSessionsOf finds it by the identifier,
    // and AddPairingRequest keeps isAdmin in step when the permissions change.
    session->pairingId = pairing.slot;
    session->pairingIdentifier = pairing.identifier;
    session->isAdmin = (pairing.permissions & kPermissionAdmin) != 0;
    // The answer goes out in the clear; everything after it is encrypted.
    SendTLV(session, Response(4));
    session->SetState(SessionState::Verified);
}

// ---- pairings ----

void CloseSessionsOf(Server* s, HAPSession* requester, const std::string* identifier) {
    // A null identifier selects every verified session. They are gathered first and closed
    // afterwards, so that closing one cannot disturb the walk over s->sessions.
    std::vector<HAPSession*> victims;
    for (HAPSession* other : s->sessions) {
        if (other->state == SessionState::Verified &&
            (!identifier || other->pairingIdentifier == *identifier)) {
            victims.push_back(other);
        }
    }
    for (HAPSession* v : victims) {
        // The requester first receives its answer.
        if (v == requester)
            v->SetState(SessionState::Closing);
        else
            CloseSession(v);
    }
}

// Removes one pairing, or all of them if no admin would remain. An identifier that is not stored
// still gets a success while an admin exists, since the wanted result is already there.
void RemovePairingRequest(HAPSession* session, Items& in) {
    Server* s = session->server;
    // Without an identifier there is nothing to remove: no success for it.
    if (!in.identifier.value.bytes || in.identifier.value.numBytes == 0) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    std::string identifier = Items::Text(in.identifier);
    std::vector<Pairing> all;
    if (!ListPairings(s->platform.keyValueStore, &all)) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    const Pairing* target = nullptr;
    bool adminLeft = false;
    // Only the other pairings count towards adminLeft. With A as admin and B without the right,
    // removing B leaves A and takes B alone; removing A leaves no admin, so B goes too.
    for (const Pairing& p : all) {
        if (p.identifier == identifier)
            target = &p;
        else
            adminLeft = adminLeft || (p.permissions & kPermissionAdmin);
    }
    // Without an admin left every pairing goes, the admin record last, so that
    // an interruption never leaves pairings without an admin.
    bool ok = adminLeft ? !target || RemovePairing(s->platform.keyValueStore, target->slot)
                        : RemoveAllPairings(s->platform.keyValueStore);
    if (!ok) {
        HAPLogError("Remove pairing: the pairings cannot be stored");
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        // Announced even on failure, because removing all may have stopped halfway and left fewer
        // pairings than before.
        s->PairingsChanged();
        return;
    }
    // Sent before any session is closed, since the requester's own may be among them.
    SendTLV(session, Response(2));
    CloseSessionsOf(s, session, adminLeft ? &identifier : nullptr);
    s->PairingsChanged();
}

// If the list cannot be read and stays empty, this says no, and the caller then refuses to take
// the admin right away.
bool HasOtherAdmin(HAPPlatformKeyValueStore* store, const std::string& identifier) {
    std::vector<Pairing> all;
    ListPairings(store, &all);
    for (const Pairing& p : all) {
        if (p.identifier != identifier && (p.permissions & kPermissionAdmin)) return true;
    }
    return false;
}

// Adds a pairing, or changes the permissions of one whose identifier is already stored. All checks
// come before the first write, so a refused request changes nothing.
void AddPairingRequest(HAPSession* session, Items& in) {
    Server* s = session->server;
    uint8_t permissions = 0;
    if (!in.identifier.value.bytes || in.identifier.value.numBytes == 0 ||
        in.identifier.value.numBytes > kPairingIdentifierMaxBytes || !Items::Is(in.publicKey, 32) ||
        !Items::Byte(in.permissions, &permissions)) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    Pairing pairing;
    if (FindPairing(s->platform.keyValueStore, Items::Text(in.identifier), &pairing)) {
        // A known identifier must come with its stored key. Otherwise an add could put another
        // controller in the place of an existing one.
        if (std::memcmp(pairing.publicKey, in.publicKey.value.bytes, 32) != 0) {
            SendError(session, 2, kHAPPairingTLVError_Unknown);
            return;
        }
        if ((pairing.permissions & kPermissionAdmin) && !(permissions & kPermissionAdmin) &&
            !HasOtherAdmin(s->platform.keyValueStore, pairing.identifier)) {
            SendError(session, 2, kHAPPairingTLVError_Unknown);  // it would leave no admin
            return;
        }
        pairing.permissions = permissions;
        if (!UpdatePairing(s->platform.keyValueStore, pairing)) {
            SendError(session, 2, kHAPPairingTLVError_Unknown);
            return;
        }
        // Sessions that are already open get the new right at once, without a new pair-verify. The
        // requester can be one of them and lose its own admin right this way. It runs after the
        // store succeeded, so memory does not get ahead of it.
        for (HAPSession* other : s->sessions) {
            if (other->pairingIdentifier == pairing.identifier)
                other->isAdmin = (permissions & kPermissionAdmin) != 0;
        }
    } else {
        pairing.identifier = Items::Text(in.identifier);
        std::memcpy(pairing.publicKey, in.publicKey.value.bytes, 32);
        pairing.permissions = permissions;
        AddPairingResult added = AddPairing(s->platform.keyValueStore,
                                            s->options.maxPairings ? s->options.maxPairings : 16, &pairing);
        if (added != AddPairingResult::Added) {
            SendError(
                session, 2,
                added == AddPairingResult::Full ? kHAPPairingTLVError_MaxPeers : kHAPPairingTLVError_Unknown);
            return;
        }
    }
    SendTLV(session, Response(2));
}

void ListPairingsRequest(HAPSession* session) {
    std::vector<Pairing> all;
    ListPairings(session->server->platform.keyValueStore, &all);
    Response r(2);
    for (size_t i = 0; i < all.size(); i++) {
        // A separator goes between pairings but not before the first: the same item types repeat
        // for each one, and only this shows where the next begins. Without any pairing the answer
        // holds just the state.
        if (i) r.Separator();
        r.Add(kHAPPairingTLVType_Identifier, all[i].identifier.data(), all[i].identifier.size());
        r.Add(kHAPPairingTLVType_PublicKey, all[i].publicKey, 32);
        r.AddByte(kHAPPairingTLVType_Permissions, all[i].permissions);
    }
    SendTLV(session, r);
}
}  // namespace

void HandlePairSetup(HAPSession* session, const HTTPRequest& request) {
    Items in;
    uint8_t state = 0;
    // Without a readable state there is no number to answer to, so the error goes out as state 2.
    if (!in.Parse(request.body) || !Items::Byte(in.state, &state)) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    switch (state) {
        case 1: SetupM1(session, in); break;
        case 3: SetupM3(session, in); break;
        case 5: SetupM5(session, in); break;
        // Even and unknown states are answered with the next number, and an exchange in progress
        // stays as it is.
        default: SendError(session, static_cast<uint8_t>(state + 1), kHAPPairingTLVError_Unknown);
    }
}

void HandlePairVerify(HAPSession* session, const HTTPRequest& request) {
    Items in;
    uint8_t state = 0;
    if (!in.Parse(request.body) || !Items::Byte(in.state, &state)) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    if (state == 1)
        VerifyM1(session, in);
    else if (state == 3)
        VerifyM3(session, in);
    else
        SendError(session, static_cast<uint8_t>(state + 1), kHAPPairingTLVError_Unknown);
}

// Serves add, remove and list for admins. Each is a single request and answer, so the state is
// always 1 and the answer's 2; `method` chooses the action.
void HandlePairings(HAPSession* session, const HTTPRequest& request) {
    Items in;
    uint8_t state = 0, method = 0;
    if (!in.Parse(request.body) || !Items::Byte(in.state, &state) || state != 1 ||
        !Items::Byte(in.method, &method)) {
        SendError(session, 2, kHAPPairingTLVError_Unknown);
        return;
    }
    // The flag comes from the stored pairing in VerifyM3 and follows later changes of permissions,
    // so the rights in force now decide.
    if (!session->isAdmin) {
        SendError(session, 2, kHAPPairingTLVError_Authentication);
        return;
    }
    switch (method) {
        case 3: AddPairingRequest(session, in); break;
        case 4: RemovePairingRequest(session, in); break;
        case 5: ListPairingsRequest(session); break;
        default: SendError(session, 2, kHAPPairingTLVError_Unknown);
    }
}

// Passing null brings the real clock back.
void SetPairSetupClockForTests(uint64_t (*wallClockMs)()) { wallClockForTests.store(wallClockMs); }

void SetPairSetupHoldClockForTests(uint64_t (*monotonicMs)()) { holdClockForTests.store(monotonicMs); }

}  // namespace hap

// Clears the stored count and with it the wait. It works on the store alone: a running server that
// has set attemptsUnstorable goes on refusing.
HAPError HAPAccessoryServerResetPairSetupAttempts(HAPPlatformKeyValueStore* keyValueStore) {
    if (!keyValueStore) return kHAPError_Unknown;
    if (!hap::ResetPairSetupAttempts(keyValueStore)) {
        HAPLogError("Pair-setup: the count of failed attempts cannot be reset");
        return kHAPError_Unknown;
    }
    HAPLogInfo("Pair-setup: the count of failed attempts and the wait were reset");
    return kHAPError_None;
}
