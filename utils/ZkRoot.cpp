#include "utils/ZkRoot.h"

#include <cstdlib>

namespace zk::utils {

const std::string& GetZkRoot() {
    static const std::string root = [] {
        const char* env = std::getenv("HKPLUGIN_ROOT");
        std::string r = (env && *env) ? env : "/zk";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

const std::string& GetLogFilePath() {
    static const std::string path = GetZkRoot() + "/log/hkPlugin.log";
    return path;
}

}  // namespace zk::utils
