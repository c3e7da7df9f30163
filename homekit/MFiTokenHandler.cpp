#include "homekit/MFiTokenHandler.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "utils/Log.h"
#include "utils/base64.h"

namespace zk::homekit {

namespace {
const char kTag[] = "MFiTokenHdlr";
}

CMFiTokenHandler* CMFiTokenHandler::Instance() {
    static CMFiTokenHandler instance;
    return &instance;
}

CMFiTokenHandler::CMFiTokenHandler() {
    token = new (std::nothrow) uint8_t[kMaxTokenBytes];
    if (!token) {
        CLog::Instance()->e(kTag, "TokenHandler failed to initalize token memory!");
        return;
    }
    std::memset(token, 0, kMaxTokenBytes);
}

CMFiTokenHandler::~CMFiTokenHandler() {
    if (token) OPENSSL_cleanse(token, kMaxTokenBytes);
    delete[] token;
}

void CMFiTokenHandler::TokenUpdatedFromHomeKit(const void* bytes, size_t size) {
    UpdateInternalToken(bytes, size);
    // Also after a refused update: the host then learns the token in use.
    SafeSendTokenToQuenbox();
}

bool CMFiTokenHandler::UpdateInternalToken(const void* bytes, size_t size) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    if (size > kMaxTokenBytes) {
        CLog::Instance()->e(kTag, "   token exceeds max size " + std::to_string(kMaxTokenBytes) + ", has : " +
                                      std::to_string(size));
        return false;
    }
    if (!token || (!bytes && size)) return false;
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
    std::lock_guard<std::mutex> lock(communicatorMutex);
    communicator = newCommunicator;
}

void CMFiTokenHandler::SafeSendTokenToQuenbox() {
    std::lock_guard<std::mutex> lock(communicatorMutex);
    if (!communicator) return;
    // The exchange with the host ("setNewAppleToken") is added with the host link.
}

}  // namespace zk::homekit
