// Saves the configuration in a loop until it is killed. Arguments: the plugin
// id; the storage root comes from HKPLUGIN_ROOT. Carries on from the stored
// round, so a torn file from an earlier kill would show as a restart at 1.
#include "ConfigSaveChild.h"

#include <cstdlib>
#include <string>

#include "homekit/ConfigHandler.h"
#include "utils/FSHandler.h"

using zk::homekit::CConfigHandler;

int main(int argc, char** argv) {
    if (argc != 2 || !zk::utils::FSHandler::SetPluginId(argv[1])) return 2;
    std::string stored;
    long round = CConfigHandler::Get("serial", stored) ? std::strtol(stored.c_str(), nullptr, 10) + 1 : 1;
    for (;; ++round) {
        CConfigHandler::Set("visibleAccessories.json", hk::test::ConfigSavePayload(round), false);
        CConfigHandler::Set("serial", std::to_string(round), false);
        if (!CConfigHandler::Set("user", std::to_string(round), true)) return 3;
    }
}
