/*
 * Holds one token as bytes and as base64 text and works to bring the host's copy in line. A token
 * from HomeKit replaces the held one and is sent; one from the host is stored only if none or the
 * same is held. A send sets a timer entry, whose callback repeats it until confirmedText equals
 * tokenText, which the host's answer brings about. After a spam answer, sends through
 * SafeSendTokenToQuenbox are dropped until the timer's callback sends whatever token is held by
 * then.
 */
#include "homekit/MFiTokenHandler.h"

#include <openssl/crypto.h>
#include <picojson.h>

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "plugin/ICommunicator.h"
#include "utils/Log.h"
#include "utils/Timer.h"
#include "utils/base64.h"

namespace zk::homekit {

namespace {
const char kTag[] = "MFiTokenHdlr";
const char kCommand[] = "setNewAppleToken";
}  // namespace

CMFiTokenHandler* CMFiTokenHandler::Instance() {
    static CMFiTokenHandler* instance = new CMFiTokenHandler();
    return instance;
}

CMFiTokenHandler::CMFiTokenHandler() {
    // If this fails, token stays null and UpdateInternalToken refuses every token, so tokenSize
    // stays 0 and nothing is copied from the null pointer.
    token = new (std::nothrow) uint8_t[kMaxTokenBytes];
    if (!token) {
        CLog::Instance()->e(kTag, "TokenHandler failed to initalize token memory!");
        return;
    }
    std::memset(token, 0, kMaxTokenBytes);
}

CMFiTokenHandler::~CMFiTokenHandler() {
    // A plain memset right before delete could be optimised away; OPENSSL_cleanse is not.
    if (token) OPENSSL_cleanse(token, kMaxTokenBytes);
    delete[] token;
}

bool CMFiTokenHandler::TokenReceivedFromQuenbox(const std::string& text) {
    bool differs;
    {
        // The lock must end before the send below: SendTokenToQuenbox takes tokenMutex itself, and
        // std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(tokenMutex);
        differs = !tokenText.empty() && tokenText != text;
    }
    if (differs) {
        CLog::Instance()->e(
            kTag,
            "Received a token from the Quenbox, but there is a different one in use within the "
            "plugin, ignore the QB token!");
        SafeSendTokenToQuenbox();
        // True here means handled, not stored: the host's token was dropped.
        return true;
    }
    std::vector<unsigned char> bytes = base64_decode(text);
    bool stored = UpdateInternalToken(bytes.data(), bytes.size());
    // The vector would otherwise release its memory with the token still in it.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    return stored;
}

void CMFiTokenHandler::TokenUpdatedFromHomeKit(const void* bytes, size_t size) {
    UpdateInternalToken(bytes, size);
    // Also after a refused update: the host then learns the token in use.
    SafeSendTokenToQuenbox();
}

bool CMFiTokenHandler::UpdateInternalToken(const void* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    // Exactly 2048 bytes still fit. A refusal leaves the held bytes, size and text as they were.
    if (size > kMaxTokenBytes) {
        CLog::Instance()->e(kTag, "   token exceeds max size " + std::to_string(kMaxTokenBytes) +
                                      ", has : " + std::to_string(size));
        return false;
    }
    if (!token || (!bytes && size)) return false;
    // Wiping the full buffer leaves no tail of a longer old token behind a shorter new one. It
    // also means that bytes must not point into token itself.
    OPENSSL_cleanse(token, kMaxTokenBytes);
    if (size) std::memcpy(token, bytes, size);
    tokenSize = size;
    tokenText = base64_encode(token, static_cast<uint32_t>(size));
    return true;
}

bool CMFiTokenHandler::GetToken(void* bytes, size_t* numBytes, size_t maxBytes) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    if (maxBytes < tokenSize) {
        CLog::Instance()->e(kTag, "GetMFiToken failed, maxBytes too small" + std::to_string(maxBytes) +
                                      "! Requires " + std::to_string(tokenSize));
        return false;
    }
    if (!bytes || !numBytes) return false;
    // The caller's buffer is zeroed up to maxBytes, beyond the token's end. With no token held the
    // call still succeeds and reports 0 bytes.
    std::memset(bytes, 0, maxBytes);
    if (tokenSize) std::memcpy(bytes, token, tokenSize);
    *numBytes = tokenSize;
    return true;
}

bool CMFiTokenHandler::HasToken(size_t* numBytes) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    if (numBytes) *numBytes = tokenSize;
    return tokenSize != 0;
}

bool CMFiTokenHandler::IsCurrentToken(const std::string& text) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    return text == tokenText;
}

void CMFiTokenHandler::SetPluginCommunicator(zk::plugin::ICommunicator* newCommunicator) {
    // SendTokenToQuenbox sends under this mutex, so once this returns no send still uses the old
    // link, and its owner may delete it.
    std::lock_guard<std::mutex> lock(communicatorMutex);
    communicator = newCommunicator;
}

void CMFiTokenHandler::HandleSetTokenResponse(int code, const std::string& answered) {
    // Comes before the token comparison, because the delay applies whichever token was answered.
    // Nothing is confirmed here, so the token stays due.
    if (code == eMFiTokenErrorSpam) {
        CLog::Instance()->e(kTag, "Quenbox reports spamming - need to resend after 10 minutes!");
        ScheduleDelayedSend(spamDelayMs.load());
        return;
    }
    if (!IsCurrentToken(answered)) return;  // an answer to an older token
    {
        std::lock_guard<std::mutex> lock(confirmMutex);
        // Any other answer for the current token counts as confirmation, errors included, so the
        // resending stops; the codes below differ only in what is logged.
        confirmedText = answered;
    }
    switch (code) {
        case eMFiTokenErrorNone:
        case eMFiTokenErrorSameToken: break;
        case eMFiTokenErrorNoData:
            CLog::Instance()->e(kTag,
                                "Quenbox could not store token from HomeKit, as the Quenbox itself does not "
                                "have a token yet!");
            break;
        case eMFiTokenErrorInvalidToken:
            CLog::Instance()->e(kTag, "Quenbox could not store token from HomeKit, it could not be decoded!");
            break;
        case eMFiTokenErrorWriteFailed:
        case eMFiTokenErrorReadFailed:
        case eMFiTokenErrorVerifySize:
        case eMFiTokenErrorVerifyCompare:
            CLog::Instance()->e(kTag,
                                "Quenbox struggles to handle the token, it will handle it on its own, no "
                                "action required by plugin!");
            break;
        default:
            CLog::Instance()->e(kTag, "Quenbox returned an unknown token error! " + TranslateError(code));
            break;
    }
}

void CMFiTokenHandler::SafeSendTokenToQuenbox() {
    // Held through the send, so that a spam report cannot set its long delay between the check and
    // the timer entry and have it replaced by the shorter resend interval.
    std::lock_guard<std::mutex> schedule(scheduleMutex);
    {
        std::lock_guard<std::mutex> lock(delayedMutex);
        if (delayedSendPending) return;
    }
    SendTokenToQuenbox(false);
}

void CMFiTokenHandler::SendTokenToQuenbox(bool retry) {
    // The timer runs its callbacks with its table locked: the resend itself
    // (retry) must never set the entry, and nobody holds our locks here.
    if (!retry) SetResendCheck(resendMs.load());
    {
        // Cleared before the message goes out; clearing it afterwards could erase an answer that
        // had already arrived.
        std::lock_guard<std::mutex> lock(confirmMutex);
        confirmedText.clear();
    }
    std::map<std::string, picojson::value> msg;
    {
        std::lock_guard<std::mutex> lock(tokenMutex);
        msg["token"] = picojson::value(tokenText);
    }
    std::lock_guard<std::mutex> lock(communicatorMutex);
    // Without a link the message is dropped, and the timer's next resend tries again.
    if (communicator) communicator->SendMessage(kCommand, msg);
}

uint32_t CMFiTokenHandler::SendTokenIfRequired() {
    // Asked first and on its own because the call also clears the flag. Placed behind the ||, it
    // would be skipped for an unconfirmed token, and SafeSendTokenToQuenbox would stay blocked.
    bool pending = IsDelayedSendPending();
    if (!IsTokenConfirmed() || pending) {
        SendTokenToQuenbox(true);
        return resendMs.load();
    }
    return 0;
}

void CMFiTokenHandler::ScheduleDelayedSend(uint32_t delayMs) {
    std::lock_guard<std::mutex> schedule(scheduleMutex);
    {
        std::lock_guard<std::mutex> lock(delayedMutex);
        // A further spam report does not extend a running delay. The default of 610000 ms is 10
        // minutes and 10 seconds, just over the 10 minutes named in the log line.
        if (delayedSendPending) return;
        delayedSendPending = true;
    }
    SetResendCheck(delayMs);
}

void CMFiTokenHandler::SetResendCheck(uint32_t inMs) {
    zk::utils::CTimer::Instance()->ScheduleCallbackIn(
        this, [this] { return SendTokenIfRequired(); }, inMs, true);
}

bool CMFiTokenHandler::IsDelayedSendPending() {
    std::lock_guard<std::mutex> lock(delayedMutex);
    bool pending = delayedSendPending;
    delayedSendPending = false;
    return pending;
}

bool CMFiTokenHandler::IsTokenConfirmed() {
    std::lock_guard<std::mutex> token(tokenMutex);
    std::lock_guard<std::mutex> confirm(confirmMutex);
    // Both locks are held so that the two texts belong to one moment. With no token held both are
    // empty after a send, which counts as confirmed and ends the resending.
    return tokenText == confirmedText;
}

std::string CMFiTokenHandler::TranslateError(int code) {
    switch (code) {
        case eMFiTokenErrorNone: return "None";
        case eMFiTokenErrorSpam: return "Spam";
        case eMFiTokenErrorNoData: return "NoData";
        case eMFiTokenErrorInvalidToken: return "InvalidToken";
        case eMFiTokenErrorWriteFailed: return "WriteFailed";
        case eMFiTokenErrorReadFailed: return "ReadFailed";
        case eMFiTokenErrorVerifySize: return "VerifySize";
        case eMFiTokenErrorVerifyCompare: return "VerifyCompare";
        case eMFiTokenErrorSameToken: return "SameToken";
        // Keeps the number for the log: -9 gives "-9=Unknown".
        default: return std::to_string(code) + "=Unknown";
    }
}

void CMFiTokenHandler::SetTimings(const xTimings_t& timings) {
    // A timer entry already set keeps its old interval; the new values count from the next
    // scheduling or resend.
    resendMs.store(timings.resendMs);
    spamDelayMs.store(timings.spamDelayMs);
}

CMFiTokenHandler::xTimings_t CMFiTokenHandler::GetTimings() const {
    xTimings_t t;
    t.resendMs = resendMs.load();
    t.spamDelayMs = spamDelayMs.load();
    return t;
}

}  // namespace zk::homekit
