#pragma once
// The setting HKPLUGIN_HOST_UID: the uid as which the controller's plugin
// host runs when it is not root. The host link lets that uid reach its socket,
// and the setup page is readable by that uid's primary group.
#include <sys/types.h>

#include <optional>

namespace zk::utils {

// The uid named by HKPLUGIN_HOST_UID, read at each call: decimal digits only,
// below 4294967295 (which names no uid). Unset or anything else: none.
std::optional<uid_t> GetHostUid();

// The primary group of `uid` from the user database; none when it has no
// entry.
std::optional<gid_t> PrimaryGroupOf(uid_t uid);

}  // namespace zk::utils
