#include "utils/ZkRoot.h"

#include <cstdlib>

namespace zk::utils {

// Both texts are allocated once and never destroyed: threads may still write
// the log while the process's static destructors run.
const std::string& GetZkRoot() {
    static const std::string* root = new std::string([] {
        const char* env = std::getenv("HKPLUGIN_ROOT");
        std::string r = (env && *env) ? env : "/zk";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }());
    return *root;
}

const std::string& GetLogFilePath() {
    static const std::string* path = new std::string(GetZkRoot() + "/log/hkPlugin.log");
    return *path;
}

}  // namespace zk::utils
