/*
 * Parses a uid from the environment and looks up a uid's primary group, turning each failure into
 * an empty result.
 */
#include "utils/HostUid.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zk::utils {

std::optional<uid_t> GetHostUid() {
    const char* text = std::getenv("HKPLUGIN_HOST_UID");
    if (!text || !*text) return std::nullopt;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so the multiplication cannot wrap: 4294967294 passes,
        // 4294967295 is refused.
        if (value >= 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::optional<gid_t> PrimaryGroupOf(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry returns 0 with `found` null, so both are tested.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_gid;
}

}  // namespace zk::utils
