/*
 * Keeps the setup ID and token UUID received from the host in memory and serves them to the
 * key-value store through its hooks. The two Store methods fill the buffers, and GetAppKVStore
 * copies them out under the same mutex. The MFi token is not held here: reads and writes of it go
 * to CMFiTokenHandler. A hook that returns false leaves the record to the store itself.
 */
#include "homekit/HomeKitApp.h"

#include <cstring>
#include <new>
#include <string>

#include "hap/api/HAPAccessorySetup.h"
#include "homekit/MFiTokenHandler.h"
#include "homekit/NotificationScheduler.h"
#include "utils/Log.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkApp";
constexpr size_t kSetupIdChars = 4;
}  // namespace

CHomeKitApp* CHomeKitApp::Instance() {
    static CHomeKitApp* instance = new CHomeKitApp();
    return instance;
}

CHomeKitApp::CHomeKitApp() : notificationScheduler(new CNotificationScheduler()) {}

CHomeKitApp::~CHomeKitApp() {
    delete notificationScheduler;
    delete[] setupId;
    delete[] mfiTokenUuid;
}

bool CHomeKitApp::StoreSetupId(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(mtx);
    // One byte more than the ID and zeroed, so the text is terminated for the validity check; null
    // data leaves it empty.
    char text[kSetupIdChars + 1] = {};
    if (data && length == kSetupIdChars) std::memcpy(text, data, kSetupIdChars);
    // The setup payload carries it in base 36: only 0-9 and A-Z can be served.
    if (length != kSetupIdChars || !HAPSetupIDIsValid(text)) {
        CLog::Instance()->e(kTag, "   failed to store setupid - requires at least " +
                                      std::to_string(kSetupIdChars) + " chars");
        return false;
    }
    // Freed only once the new ID has passed the check, so a rejected one leaves the former in
    // place.
    delete[] setupId;
    setupId = new (std::nothrow) uint8_t[5];
    if (!setupId) {
        CLog::Instance()->e(kTag, "Failed to allocate storage for SetupID!");
        return false;
    }
    // The size counts the terminator: "AB12" is served as the five bytes 41 42 31 32 00.
    setupIdSize = 5;
    std::memset(setupId, 0, setupIdSize);
    std::memcpy(setupId, text, kSetupIdChars);
    return true;
}

bool CHomeKitApp::StoreMFiTokenUuid(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mtx);
    // The held size is also the minimum: once 36 bytes are stored, a later 16-byte UUID is refused
    // and the 36 bytes stay.
    if (length < mfiTokenUuidSize || !data) {
        CLog::Instance()->e(kTag, "   failed to store mfi token UUID - requires at least " +
                                      std::to_string(mfiTokenUuidSize) + " bytes");
        return false;
    }
    delete[] mfiTokenUuid;
    mfiTokenUuid = new (std::nothrow) uint8_t[length];
    if (!mfiTokenUuid) {
        CLog::Instance()->e(kTag, "Failed to allocate storage for MFiToken UUID!");
        return false;
    }
    // Raised only after the allocation succeeded, so a failed one does not change the minimum for
    // the next try.
    mfiTokenUuidSize = length;
    std::memcpy(mfiTokenUuid, data, length);
    return true;
}

bool CHomeKitApp::GetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                void* bytes, size_t maxBytes, size_t* numBytes, bool* found) {
    // Held until the copy is done, as a Store call on another thread would otherwise free the
    // buffer being read.
    std::lock_guard<std::mutex> lock(mtx);
    if (domain == kHAPKeyValueStoreDomain_Provisioning && key == kHAPKeyValueStoreKey_Provisioning_MFiToken) {
        // No room means that the caller only asks whether a token exists. Either way the request
        // counts as handled, so a missing token is reported through found, not by the return
        // value.
        if (maxBytes == 0) {
            *found = CMFiTokenHandler::Instance()->HasToken(numBytes);
        } else {
            *found = CMFiTokenHandler::Instance()->GetToken(bytes, numBytes, maxBytes);
        }
        return true;
    }
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (domain == kHAPKeyValueStoreDomain_Provisioning &&
        key == kHAPKeyValueStoreKey_Provisioning_MFiTokenUUID) {
        data = mfiTokenUuid;
        size = mfiTokenUuidSize;
    } else if (domain == kHAPKeyValueStoreDomain_Provisioning &&
               key == kHAPKeyValueStoreKey_Provisioning_SetupID) {
        data = setupId;
        size = setupIdSize;
    }
    if (!data) return false;  // not received yet: the store reads the file
    *found = true;
    // Must come before the size check, which a capacity of 0 would fail.
    if (maxBytes == 0) return true;
    // A value is copied whole or not at all: the 5-byte setup ID does not go into a 4-byte buffer.
    if (size > maxBytes) {
        CLog::Instance()->e(
            kTag, "Failed to get from KV Store, data stored exceeds available target storage size! Has " +
                      std::to_string(size) + ", max: " + std::to_string(maxBytes));
        *found = false;
        return false;
    }
    std::memcpy(bytes, data, size);
    if (numBytes) *numBytes = size;
    return true;
}

bool CHomeKitApp::SetAppKVStore(HAPPlatformKeyValueStoreDomain domain, HAPPlatformKeyValueStoreKey key,
                                const void* bytes, size_t numBytes) {
    // Only the token is taken over on a write. mtx is not needed, since neither setup buffer is
    // touched.
    if (domain == kHAPKeyValueStoreDomain_Provisioning && key == kHAPKeyValueStoreKey_Provisioning_MFiToken) {
        ReceivedMFiTokenFromHomeKit(bytes, numBytes);
        return true;
    }
    return false;
}

void CHomeKitApp::ReceivedMFiTokenFromHomeKit(const void* bytes, size_t numBytes) {
    CMFiTokenHandler::Instance()->TokenUpdatedFromHomeKit(bytes, numBytes);
}

}  // namespace zk::homekit
