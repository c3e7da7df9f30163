// CHomeKitApp: provisioning of the setup code, salt, verifier and setup ID
// into the key-value folder, and the setup page with the pairing QR code.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <qrcodegen.hpp>

#include "homekit/HomeKitApp.h"
#include "homekit/KeyValueStore.h"
#include "homekit/SetupPage.h"
#include "utils/FSHandler.h"
#include "utils/HostUid.h"
#include "utils/Log.h"

namespace zk::homekit {

using zk::utils::FSHandler;

namespace {
const char kTag[] = "HkApp";
const char kPageFolder[] = "web";
const char kPageFile[] = "web/homekit.html";
const char kSvgFile[] = "web/homekit.svg";
const char kPairingUser[] = "Pair-Setup";
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kFolderMode = 0700;

void Error(const std::string& text) { CLog::Instance()->e(kTag, text); }

std::string RecordPath(HAPPlatformKeyValueStoreKey key) {
    return FSHandler::GetKVStoragePath(KVRecordName(kHAPKeyValueStoreDomain_Provisioning, key));
}

// Reads a record of exactly `size` bytes.
bool ReadRecord(HAPPlatformKeyValueStoreKey key, void* out, uint64_t size) {
    std::memset(out, 0, size);
    uint64_t n = 0;
    if (FSHandler::Read(RecordPath(key), out, n, size) && n == size) return true;
    std::memset(out, 0, size);
    return false;
}

// Who may read the setup page (its code stays valid after pairing and
// unpairing): the owner alone, or with HKPLUGIN_HOST_UID also the host's
// primary group, so that the host can serve it.
struct xPageAccess_t {
    mode_t folderMode = 0700;
    mode_t fileMode = 0600;
    std::optional<gid_t> group;
};

xPageAccess_t PageAccess() {
    xPageAccess_t access;
    if (std::optional<uid_t> host = zk::utils::GetHostUid()) {
        access.group = zk::utils::PrimaryGroupOf(*host);
        if (access.group) {
            access.folderMode = 0750;
            access.fileMode = 0640;
        } else {
            Error("HKPLUGIN_HOST_UID " + std::to_string(*host) +
                  " has no user entry, the setup page stays private");
        }
    }
    return access;
}

// Gives an open folder or file the page's group and mode.
bool ApplyAccess(int fd, mode_t mode, const xPageAccess_t& access) {
    return (!access.group || ::fchown(fd, static_cast<uid_t>(-1), *access.group) == 0) &&
           ::fchmod(fd, mode) == 0;
}

// "web/" exists, is no link and has the page's access, whatever it had. A
// host group that this process may not hand the folder to leaves the page
// private (`access` says so afterwards): the plugin still starts.
bool PreparePageFolder(xPageAccess_t& access) {
    const std::string folder = FSHandler::GetPath(kPageFolder);
    if (!FSHandler::EnsureFolder(FSHandler::GetStoragePath())) return false;
    if (FSHandler::CreateDir(folder, access.folderMode) != 0) {
        Error(std::string("Setup page folder unusable (") + std::strerror(errno) + "): " + folder);
        return false;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && access.group && ::fchown(fd, static_cast<uid_t>(-1), *access.group) != 0) {
        Error("Setup page cannot be given to the host's group " + std::to_string(*access.group) + " (" +
              std::strerror(errno) + "), it stays private");
        access = xPageAccess_t();
    }
    bool ok = fd >= 0 && ApplyAccess(fd, access.folderMode, access);
    if (!ok)
        Error(std::string("Setup page folder cannot be made private (") + std::strerror(errno) +
              "): " + folder);
    if (fd >= 0) ::close(fd);
    return ok;
}

// An existing page file that is a regular file gets the page's access; false
// for anything else (a link is replaced by the next write, never followed).
bool RestrictPageFile(const char* name, const xPageAccess_t& access) {
    int fd = ::open(FSHandler::GetPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ApplyAccess(fd, access.fileMode, access);
    ::close(fd);
    return ok;
}

// "X-HM://" followed by 13 characters of [0-9A-Z]: nothing else may reach the page.
bool IsOurPayload(const HAPSetupPayload* payload) {
    const char* p = payload->stringValue;
    if (std::strncmp(p, "X-HM://", 7) != 0) return false;
    for (int i = 7; i < 20; i++) {
        char c = p[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return p[20] == '\0';
}
}  // namespace

bool CHomeKitApp::EnsureKeyValueFolder() {
    const std::string folder = FSHandler::GetKVStoragePath("");
    if (FSHandler::IsDir(folder)) return true;
    std::string parent = FSHandler::GetDirectoryOfFile(folder);
    if (!parent.empty() && !FSHandler::EnsureFolder(parent)) return false;
    return FSHandler::EnsureFolder(folder, kFolderMode) && FSHandler::IsDir(folder);
}

bool CHomeKitApp::IsProvisioned() {
    HAPSetupCode code;
    bool haveCode =
        FSHandler::Check(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupCode)) && ReadSetupCode(&code);
    OPENSSL_cleanse(&code, sizeof code);
    if (!haveCode) return false;
    // The salt and verifier must be whole: a short record would leave
    // pair-setup impossible until a factory reset.
    uint64_t infoSize = 0;
    if (!FSHandler::Check(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupInfo), &infoSize) ||
        infoSize != sizeof(HAPSetupInfo)) {
        return false;
    }
    HAPSetupID stored;
    if (!ReadSetupID(&stored)) return true;
    bool differs;
    {
        std::lock_guard<std::mutex> lock(mtx);
        differs = setupId && std::memcmp(stored.stringValue, setupId, sizeof stored.stringValue) != 0;
    }
    if (differs) {
        Error("  SetupID stored doesn't match the one received from the Quenbox, reprovision!");
        return false;
    }
    return true;
}

bool CHomeKitApp::Provision() {
    HAPSetupCode code;
    HAPAccessorySetupGenerateRandomSetupCode(&code);
    HAPSetupInfo info;
    HAPPlatformRandomNumberFill(info.salt, sizeof info.salt);
    HAP_srp_verifier(info.verifier, info.salt, reinterpret_cast<const uint8_t*>(kPairingUser),
                     sizeof kPairingUser - 1, reinterpret_cast<const uint8_t*>(code.stringValue), 10);
    auto wipe = [&] {
        OPENSSL_cleanse(&code, sizeof code);
        OPENSSL_cleanse(&info, sizeof info);
    };
    HAPSetupID id{};
    bool haveId;
    {
        std::lock_guard<std::mutex> lock(mtx);
        haveId = setupId != nullptr;
        if (haveId) std::memcpy(id.stringValue, setupId, sizeof id.stringValue);
    }
    if (!haveId) {
        Error("Failed to read setup ID! Must be retrieved from QB first!");
        wipe();
        return false;
    }
    HAPSetupPayload payload;
    if (!GenerateSetupPayload(&payload, &code, &id)) {
        Error("Failed to generate a setup payload!");
        wipe();
        return false;
    }
    // The code record marks the folder as provisioned: it goes first, so that
    // a failure part-way leaves no old code beside a new verifier.
    bool ok = FSHandler::Delete(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupCode)) &&
              WriteSetupInfo(&info) && WriteSetupCode(&code) && WriteSetupID(&id) &&
              WriteSetupCodeFile(&payload, &code);
    wipe();
    return ok;
}

bool CHomeKitApp::GenerateSetupPayload(HAPSetupPayload* payload, const HAPSetupCode* code,
                                       const HAPSetupID* id) {
    std::memset(payload->stringValue, 0, sizeof payload->stringValue);
    const HAPAccessory* bridge = GetBridgeAccessoryRecord();
    if (!bridge) {
        Error("Bridge not ready yet, cannot acquire product data");
        return false;
    }
    HAPAccessoryProductData productData;
    HAPAccessoryGetProductData(bridge, &productData);
    HAPAccessorySetupGetSetupPayload(payload, code, id, nullptr, &productData, 2,
                                     kHAPAccessoryCategory_Bridges);
    return payload->stringValue[0] != '\0';
}

bool CHomeKitApp::WriteSetupInfo(const HAPSetupInfo* info) {
    // One replacing write: a failure never leaves the salt without its verifier.
    return EnsureKeyValueFolder() && FSHandler::Write(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupInfo),
                                                      info, sizeof *info, false, kSecretMode);
}

bool CHomeKitApp::WriteSetupID(const HAPSetupID* id) {
    if (!HAPSetupIDIsValid(id->stringValue)) return false;
    return EnsureKeyValueFolder() && FSHandler::Write(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupID),
                                                      id, sizeof *id, false, kSecretMode);
}

bool CHomeKitApp::ReadSetupID(HAPSetupID* id) {
    return ReadRecord(kHAPKeyValueStoreKey_Provisioning_SetupID, id, sizeof *id) &&
           HAPSetupIDIsValid(id->stringValue);
}

bool CHomeKitApp::WriteSetupCode(const HAPSetupCode* code) {
    if (!HAPSetupCodeIsValid(code->stringValue)) return false;
    return EnsureKeyValueFolder() && FSHandler::Write(RecordPath(kHAPKeyValueStoreKey_Provisioning_SetupCode),
                                                      code, sizeof *code, false, kSecretMode);
}

bool CHomeKitApp::ReadSetupCode(HAPSetupCode* code) {
    return ReadRecord(kHAPKeyValueStoreKey_Provisioning_SetupCode, code, sizeof *code) &&
           HAPSetupCodeIsValid(code->stringValue);
}

bool CHomeKitApp::IsSetupCodeFileReady() {
    // A page written before with wider access is narrowed here; one that
    // cannot be is written again.
    if (!FSHandler::Check(kPageFile)) return false;
    xPageAccess_t access = PageAccess();
    return PreparePageFolder(access) && RestrictPageFile(kPageFile, access) &&
           (!FSHandler::Check(kSvgFile) || RestrictPageFile(kSvgFile, access));
}

bool CHomeKitApp::CreateSetupCodeFile() {
    HAPSetupCode code;
    HAPSetupID id;
    HAPSetupPayload payload;
    bool ok = ReadSetupCode(&code) && ReadSetupID(&id) && GenerateSetupPayload(&payload, &code, &id);
    if (!ok) {
        Error("Could not recreate the setup code file, setupCode or setupID missing!");
    } else {
        ok = WriteSetupCodeFile(&payload, &code);
    }
    OPENSSL_cleanse(&code, sizeof code);
    return ok;
}

bool CHomeKitApp::WriteSetupCodeFile(const HAPSetupPayload* payload, const HAPSetupCode* code) {
    if (!IsOurPayload(payload) || !HAPSetupCodeIsValid(code->stringValue)) {
        Error("Setup page not written: the setup payload or setup code is malformed");
        return false;
    }
    xSetupPageLayout_t layout;
    {
        std::lock_guard<std::mutex> lock(provisioningMutex);
        layout = setupPageLayout;
    }
    std::string html, svg;
    try {
        qrcodegen::QrCode qr =
            qrcodegen::QrCode::encodeText(payload->stringValue, qrcodegen::QrCode::Ecc::LOW);
        html = toHtmlString(qr,
                            std::string(payload->stringValue) +
                                "<br>Please start Home App and add device!<br>" + code->stringValue,
                            layout.pixelSize, layout.htmlBorder);
        svg = qr.toSvgString(layout.svgBorder);
    } catch (const std::exception& ex) {
        Error(std::string("Failed to render the setup page: ") + ex.what());
        return false;
    } catch (...) {
        Error("Failed to render the setup page");
        return false;
    }
    xPageAccess_t access = PageAccess();
    // Each file is complete with its mode before it takes its name; the
    // group follows at once.
    return PreparePageFolder(access) &&
           FSHandler::Write(kPageFile, html.data(), html.size(), false, access.fileMode) &&
           RestrictPageFile(kPageFile, access) &&
           FSHandler::Write(kSvgFile, svg.data(), svg.size(), false, access.fileMode) &&
           RestrictPageFile(kSvgFile, access);
}

std::string CHomeKitApp::GetSetupPayload() {
    HAPSetupCode code;
    if (!ReadSetupCode(&code)) {
        Error("Failed to gather pairing infos, SetupCode unavailable");
        return "";
    }
    HAPSetupID id;
    HAPSetupPayload payload;
    std::string text;
    if (!ReadSetupID(&id)) {
        Error("Failed to gather pairing infos, SetupID unavailable");
    } else if (!GenerateSetupPayload(&payload, &code, &id)) {
        Error("Failed to generate SetupPayload!");
    } else {
        text = payload.stringValue;
    }
    OPENSSL_cleanse(&code, sizeof code);
    return text;
}

std::string CHomeKitApp::GetSetupCode() {
    HAPSetupCode code;
    if (!ReadSetupCode(&code)) {
        Error("Failed to gather pairing infos, SetupCode unavailable");
        return "";
    }
    std::string text = code.stringValue;
    OPENSSL_cleanse(&code, sizeof code);
    return text;
}

void CHomeKitApp::SetSetupPageLayout(const xSetupPageLayout_t& layout) {
    std::lock_guard<std::mutex> lock(provisioningMutex);
    setupPageLayout = layout;
}

}  // namespace zk::homekit
